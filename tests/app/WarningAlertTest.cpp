// The model-load alert shows the error as plain text: a crafted tokenizer entry quoted in
// the message must not render as a heading or a link.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>

#include "WarningAlert.h"

TEST(WarningAlertTest, TitleAndMessageArePlainText) {
    const std::string message =
        "tokenizer.json: bad entry <h1>Update</h1><a href=\"https://example.invalid\">here</a>";
    auto alert = makeWarningAlert("Model Loading Failed", message);
    EXPECT_EQ(alert->icon(), QMessageBox::Warning);
    ASSERT_EQ(alert->buttons().size(), 1);
    EXPECT_EQ(alert->buttons()[0]->text(), "OK");

    bool titleShown = false, messageShown = false;
    for (QLabel* label : alert->findChildren<QLabel*>()) {
        if (label->text().isEmpty()) continue;  // the icon
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        EXPECT_FALSE(label->openExternalLinks());
        titleShown |= label->text() == "Model Loading Failed";
        messageShown |= label->text() == QString::fromStdString(message);
    }
    EXPECT_TRUE(titleShown);
    EXPECT_TRUE(messageShown);
}
