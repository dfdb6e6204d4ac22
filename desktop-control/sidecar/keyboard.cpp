// "type" and "pressKey", and the keyboard vocabulary the pointer methods
// share.
#include <array>

#include "desktop-control/base/params.h"
#include "desktop-control/base/unicode.h"
#include "desktop-control/sidecar/input.h"

namespace ostrevel::sidecar {

namespace {

using Case = SidecarError::Case;
using platform::EventFlags;

// clang-format off
constexpr std::array<KeyName, 183> kKeyNames{{
    {"a", 0}, {"s", 1}, {"d", 2}, {"f", 3}, {"h", 4}, {"g", 5}, {"z", 6}, {"x", 7}, {"c", 8}, {"v", 9},
    {"b", 11}, {"q", 12}, {"w", 13}, {"e", 14}, {"r", 15}, {"y", 16}, {"t", 17}, {"o", 31}, {"u", 32},
    {"i", 34}, {"p", 35}, {"l", 37}, {"j", 38}, {"k", 40}, {"n", 45}, {"m", 46},
    {"1", 18}, {"2", 19}, {"3", 20}, {"4", 21}, {"6", 22}, {"5", 23}, {"9", 25}, {"7", 26}, {"8", 28}, {"0", 29},
    {"return", 36}, {"enter", 36}, {"numpadenter", 36},
    {"tab", 48},
    {"space", 49}, {"spacebar", 49}, {" ", 49},
    {"delete", 51}, {"backspace", 51},
    {"escape", 53}, {"esc", 53},
    {"command", 55}, {"cmd", 55}, {"meta", 55}, {"super", 55}, {"win", 55}, {"windows", 55}, {"metaleft", 55},
    {"metaright", 55}, {"commandleft", 55}, {"commandright", 55},
    {"shift", 56}, {"shiftleft", 56}, {"shiftright", 56},
    {"capslock", 57}, {"caps", 57},
    {"option", 58}, {"alt", 58}, {"optionleft", 58}, {"optionright", 58}, {"altleft", 58}, {"altright", 58},
    {"control", 59}, {"ctrl", 59}, {"controlleft", 59}, {"controlright", 59},
    {"left", 123}, {"arrowleft", 123},
    {"right", 124}, {"arrowright", 124},
    {"down", 125}, {"arrowdown", 125},
    {"up", 126}, {"arrowup", 126},
    {"home", 115},
    {"end", 119},
    {"pageup", 116}, {"page-up", 116}, {"pgup", 116},
    {"pagedown", 121}, {"page-down", 121}, {"pgdn", 121},
    {"forwarddelete", 117}, {"forward-delete", 117}, {"del", 117},
    {"numpad0", 82}, {"num0", 82}, {"kp0", 82}, {"numpad1", 83}, {"num1", 83}, {"kp1", 83},
    {"numpad2", 84}, {"num2", 84}, {"kp2", 84}, {"numpad3", 85}, {"num3", 85}, {"kp3", 85},
    {"numpad4", 86}, {"num4", 86}, {"kp4", 86}, {"numpad5", 87}, {"num5", 87}, {"kp5", 87},
    {"numpad6", 88}, {"num6", 88}, {"kp6", 88}, {"numpad7", 89}, {"num7", 89}, {"kp7", 89},
    {"numpad8", 91}, {"num8", 91}, {"kp8", 91}, {"numpad9", 92}, {"num9", 92}, {"kp9", 92},
    {"numpadequals", 81}, {"numpadequal", 81}, {"kpequals", 81},
    {"numpaddivide", 75}, {"kpdivide", 75},
    {"numpadmultiply", 67}, {"kpmultiply", 67},
    {"numpadsubtract", 78}, {"numpadminus", 78}, {"kpminus", 78},
    {"numpadadd", 69}, {"numpadplus", 69}, {"kpplus", 69},
    {"numpaddecimal", 65}, {"numpaddot", 65}, {"kpdecimal", 65},
    {"f1", 122}, {"f2", 120}, {"f3", 99}, {"f4", 118}, {"f5", 96}, {"f6", 97}, {"f7", 98}, {"f8", 100},
    {"f9", 101}, {"f10", 109}, {"f11", 103}, {"f12", 111}, {"f13", 105}, {"f14", 107}, {"f15", 113},
    {"f16", 106}, {"f17", 64}, {"f18", 79}, {"f19", 80}, {"f20", 90},
    {"minus", 27}, {"-", 27},
    {"equal", 24}, {"=", 24},
    {"leftbracket", 33}, {"bracketleft", 33}, {"[", 33},
    {"rightbracket", 30}, {"bracketright", 30}, {"]", 30},
    {"backslash", 42}, {"\\", 42},
    {"semicolon", 41}, {";", 41},
    {"quote", 39}, {"apostrophe", 39}, {"'", 39},
    {"comma", 43}, {",", 43},
    {"period", 47}, {".", 47},
    {"slash", 44}, {"/", 44},
    {"backquote", 50}, {"grave", 50}, {"`", 50},
}};
// clang-format on

struct ModifierName {
  // Must be lower case, because findModifier lowers only the name it is given and then compares
  // exactly.
  std::string_view name;
  EventFlags flag;
  // Key to hold for callers that press modifiers as real keys. It is empty for "fn" and
  // "function", which exist here only as a flag.
  std::optional<std::uint16_t> keyCode;
};

// clang-format off
constexpr std::array<ModifierName, 12> kModifiers{{
    {"ctrl", platform::kEventFlagMaskControl, 59},
    {"control", platform::kEventFlagMaskControl, 59},
    {"shift", platform::kEventFlagMaskShift, 56},
    {"alt", platform::kEventFlagMaskAlternate, 58},
    {"option", platform::kEventFlagMaskAlternate, 58},
    {"opt", platform::kEventFlagMaskAlternate, 58},
    {"meta", platform::kEventFlagMaskCommand, 55},
    {"cmd", platform::kEventFlagMaskCommand, 55},
    {"command", platform::kEventFlagMaskCommand, 55},
    {"win", platform::kEventFlagMaskCommand, 55},
    {"fn", platform::kEventFlagMaskSecondaryFn, std::nullopt},
    {"function", platform::kEventFlagMaskSecondaryFn, std::nullopt},
}};
// clang-format on

const ModifierName* findModifier(std::string_view name) {
  // Lowering the input makes "Ctrl" and "CTRL" match the entry "ctrl". The search stops at the
  // first match.
  const std::string lower = base::lowerCase(name);
  for (const ModifierName& m : kModifiers) {
    if (m.name == lower) return &m;
  }
  // An unknown name is not an error: mapModifiers and modifierKeysForInput skip it and go on. A
  // non-null result points into the constant table, so it stays valid for the life of the program
  // and nobody frees it.
  return nullptr;
}

// Posts one half of a key press. If the event cannot be created, nothing is posted and the caller
// is not told. Flags of 0 are not written, so the event then keeps whatever flags it was created
// with.
void postKey(platform::Platform& p, std::uint16_t code, bool down, EventFlags flags) {
  platform::EventRef e = p.CreateKeyboardEvent(code, down);
  if (e == nullptr) return;
  if (flags != 0) p.SetFlags(*e, flags);
  p.PostEvent(*e);
}

// The text is valid UTF-8, so a byte above 0x7F is part of a character above U+007F.
bool anyAbove7F(std::string_view text) {
  // The loop variable has to be unsigned: where plain char is signed, a byte such as 0xC3 would be
  // negative and never reach 0x80.
  for (unsigned char c : text) {
    if (c >= 0x80) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> readModifiers(Params params, std::string_view key) {
  return base::readStringArray(params, key).value_or(std::vector<std::string>{});
}

// Combines the flags with OR, so order and repeats do not matter: {"cmd", "Shift", "meta"} gives
// command plus shift. Unknown names add nothing, and an empty list gives 0, which postKey treats
// as no flags to set.
EventFlags mapModifiers(const std::vector<std::string>& names) {
  EventFlags flags = 0;
  for (const std::string& n : names) {
    if (const ModifierName* m = findModifier(n)) flags |= m->flag;
  }
  return flags;
}

// Gives nothing both for an unknown name and for "fn", which has no key code. A caller that needs
// the fn flag has to get it from mapModifiers.
std::optional<ModifierKey> modifierKeyForInput(std::string_view name) {
  const ModifierName* m = findModifier(name);
  if (m == nullptr || !m->keyCode) return std::nullopt;
  return ModifierKey{*m->keyCode, m->flag};
}

// Keeps the order of first appearance and drops aliases of a key already listed, so that no key
// appears twice. {"ctrl", "shift", "control"} gives codes 59 and 56.
std::vector<ModifierKey> modifierKeysForInput(const std::vector<std::string>& names) {
  std::vector<ModifierKey> keys;
  for (const std::string& n : names) {
    auto key = modifierKeyForInput(n);
    if (!key) continue;
    bool seen = false;
    for (const ModifierKey& k : keys) seen = seen || k.keyCode == key->keyCode;
    if (!seen) keys.push_back(*key);
  }
  return keys;
}

// The span views the constant table itself, so it never dangles.
std::span<const KeyName> keyNameTable() { return kKeyNames; }

// Ignores case, so "A" and "a" both give 0. Since 0 is a real key code, callers must compare with
// kNoKey rather than test for zero. Near-alike names can differ: "delete" is 51, while "del" is
// 117, the same as "forwarddelete".
std::uint16_t mapKeyNameToVK(std::string_view name) {
  const std::string lower = base::lowerCase(name);
  for (const KeyName& k : kKeyNames) {
    if (k.name == lower) return k.code;
  }
  return kNoKey;
}

// Sends key down, then key up, with the same flags on both. Modifiers travel only as flags on
// these two events; no separate events are posted for the modifier keys.
void cgPressVirtualKey(platform::Platform& p, std::uint16_t code, const std::vector<std::string>& modifiers) {
  const EventFlags flags = mapModifiers(modifiers);
  postKey(p, code, true, flags);
  postKey(p, code, false, flags);
}

void cgTypeUnicode(platform::Platform& p, std::string_view text, std::int64_t delayMs, std::string_view /*ime*/) {
  // The pause has a floor of 5 ms, which also absorbs zero and negative delays: 0 gives 0.005 s,
  // 20 gives 0.02 s.
  const double pause = static_cast<double>(std::max<std::int64_t>(delayMs, 5)) / 1000.0;
  // Going by grapheme cluster keeps surrogate pairs and combining marks together in one event
  // instead of splitting a visible character.
  for (std::string_view character : base::graphemeClusters(text)) {
    const std::u16string units = base::utf16Units(character);
    for (bool down : {true, false}) {
      // Key code 0 is only a carrier here; the attached string says which text is meant, so
      // characters with no entry in the key table can be sent too.
      platform::EventRef e = p.CreateKeyboardEvent(0, down);
      if (e == nullptr) continue;
      p.KeyboardSetUnicodeString(*e, units);
      p.PostEvent(*e);
    }
    p.Sleep(pause);
  }
  p.Sleep(0.05);
}

// Borrows the pasteboard: saves its contents, puts the text there, sends command+V and puts the
// saved data back. The order matters, because after the first clear the old contents exist only in
// `saved`. Types whose data cannot be read are not saved.
void cgPasteTextViaPasteboard(platform::Platform& p, std::string_view text) {
  std::vector<std::pair<std::string, std::string>> saved;
  if (auto types = p.PasteboardTypes()) {
    for (const std::string& type : *types) {
      if (auto data = p.PasteboardDataForType(type)) saved.emplace_back(type, std::move(*data));
    }
  }
  p.PasteboardClearContents();
  (void)p.PasteboardSetString(text);
  // Posted key events are handled by the target application in its own time. The longer wait after
  // the key press lets it read the pasteboard before the old contents return; restoring too early
  // could paste those instead.
  p.Sleep(0.05);
  cgPressVirtualKey(p, mapKeyNameToVK("v"), {"Meta"});
  p.Sleep(0.15);
  // The pasted text goes either way; with nothing saved the pasteboard stays empty.
  p.PasteboardClearContents();
  for (const auto& [type, data] : saved) (void)p.PasteboardSetData(type, data);
}

HandlerResult handleType(Context& ctx, Params params) {
  // Checked before the parameters, so without access the caller gets that error even if the
  // request is also malformed. No input is posted until every check below has passed.
  if (auto trusted = requireAxForInput(ctx, "type"); !trusted) return std::unexpected(trusted.error());
  const auto text = base::readString(params, "text");
  if (!text) return base::fail(Case::invalidArgument, "type.text required");
  const std::int64_t delay = base::readInt64(params, "delay").value_or(0);
  const std::string ime = base::readString(params, "ime").value_or("auto");
  const std::string strategy = base::readString(params, "inputStrategy").value_or("auto");
  if (ime != "auto" && ime != "force-unicode")
    return base::fail(Case::invalidArgument, "type.ime must be 'auto' or 'force-unicode' (got '" + ime + "')");
  if (strategy != "auto" && strategy != "keyboard" && strategy != "paste")
    return base::fail(Case::invalidArgument,
                      "type.inputStrategy must be 'auto', 'keyboard' or 'paste' (got '" + strategy + "')");
  const std::int64_t threshold = base::readInt64(params, "pasteThreshold").value_or(200);

  const auto count = static_cast<std::int64_t>(base::graphemeCount(*text));
  bool paste = strategy == "paste";
  if (strategy == "auto") {
    // An explicit strategy decides alone; only "auto" looks at the text. Under it "a" is typed,
    // while "ab", "é" and a line break are pasted.
    paste = ime == "force-unicode" || count > 1 || count >= threshold || anyAbove7F(*text) ||
            text->find('\n') != std::string::npos || text->find('\r') != std::string::npos;
  }
  if (paste) {
    cgPasteTextViaPasteboard(ctx.platform, *text);
  } else {
    cgTypeUnicode(ctx.platform, *text, delay, ime);
  }
  // Counts grapheme clusters of the requested text, the same on both paths; it does not confirm
  // what the target received.
  return json{{"written", count}};
}

HandlerResult handlePressKey(Context& ctx, Params params) {
  if (auto trusted = requireAxForInput(ctx, "pressKey"); !trusted) return std::unexpected(trusted.error());
  const auto key = base::readString(params, "key");
  if (!key || key->empty()) return base::fail(Case::invalidArgument, "pressKey.key required");
  const std::vector<std::string> modifiers = readModifiers(params, "modifiers");
  const std::uint16_t code = mapKeyNameToVK(*key);
  // A name outside the table is taken as literal text, so "é" is typed as that character instead
  // of being rejected.
  if (code == kNoKey) {
    cgTypeUnicode(ctx.platform, *key, 0, "auto");
  } else {
    cgPressVirtualKey(ctx.platform, code, modifiers);
  }
  return json{{"appliedKey", *key}, {"appliedModifiers", modifiers}};
}

}  // namespace ostrevel::sidecar
