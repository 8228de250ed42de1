// The controller's modal warning alert, built apart from running it so that its content can
// be checked.
#pragma once

#include <QMessageBox>
#include <memory>
#include <string>

// A warning alert: `title` as its text, `message` beneath it, one "OK" button. Both are shown
// as plain text: a message can quote file content (a model's tokenizer, say), which must not
// be rendered as markup or links.
std::unique_ptr<QMessageBox> makeWarningAlert(const std::string& title, const std::string& message);
