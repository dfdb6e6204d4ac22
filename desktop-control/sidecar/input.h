// The keyboard vocabulary that "type", "pressKey" and the pointer methods
// share: modifier names as event flags and as modifier keys, key names as
// virtual key codes, and the three ways text and keys are sent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-control/sidecar/protocol.h"

namespace ostrevel::sidecar {

struct ModifierKey {
  std::uint16_t keyCode = 0;
  platform::EventFlags flag = 0;
};

struct KeyName {
  std::string_view name;
  std::uint16_t code;
};

// The virtual key code that stands for no key.
inline constexpr std::uint16_t kNoKey = 0xFFFF;

// A modifier list parameter: an array of strings; anything else, an array
// holding a non-string included, is the empty list.
[[nodiscard]] std::vector<std::string> readModifiers(Params params, std::string_view key);

// Names are lower-cased, then compared exactly; unknown names add nothing.
[[nodiscard]] platform::EventFlags mapModifiers(const std::vector<std::string>& names);
[[nodiscard]] std::optional<ModifierKey> modifierKeyForInput(std::string_view name);
// In the order given; a key code already in the list is dropped.
[[nodiscard]] std::vector<ModifierKey> modifierKeysForInput(const std::vector<std::string>& names);

// The 183 key names and their codes.
[[nodiscard]] std::span<const KeyName> keyNameTable();
// The code of the lower-cased name, kNoKey when it is not in the table.
[[nodiscard]] std::uint16_t mapKeyNameToVK(std::string_view name);

// One press of `code`, its down and up carrying exactly the modifiers'
// flags (when there are any); no modifier key events, no pause.
void cgPressVirtualKey(platform::Platform& p, std::uint16_t code, const std::vector<std::string>& modifiers);
// Each Character (grapheme cluster) as one key-down/up pair on key code 0
// carrying its UTF-16 units, max(delayMs, 5) ms after each, 50 ms at the
// end. `ime` has no effect.
void cgTypeUnicode(platform::Platform& p, std::string_view text, std::int64_t delayMs, std::string_view ime);
// The text through the general pasteboard and Command-V; the readable items
// the pasteboard held are written back about 200 ms later.
void cgPasteTextViaPasteboard(platform::Platform& p, std::string_view text);

HandlerResult handleType(Context& ctx, Params params);
HandlerResult handlePressKey(Context& ctx, Params params);
HandlerResult handleClick(Context& ctx, Params params);
HandlerResult handleScroll(Context& ctx, Params params);
HandlerResult handleDrag(Context& ctx, Params params);
HandlerResult handleMouseMove(Context& ctx, Params params);

}  // namespace ostrevel::sidecar
