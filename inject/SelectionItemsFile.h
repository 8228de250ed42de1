// Saved selection formats as bytes, to hand them to another process (the clipboard keeper).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "SelectionStore.h"

std::string encodeSelectionItems(const SelectionItems& items);
// Null when `bytes` is not a whole encoding.
std::optional<SelectionItems> decodeSelectionItems(std::string_view bytes);
