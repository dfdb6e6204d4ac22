// "screenshot" and "ocr".
#include <cmath>
#include <limits>

#include "desktop-control/base/base64.h"
#include "desktop-control/base/params.h"
#include "desktop-control/base/unicode.h"
#include "desktop-control/image/codecs.h"
#include "desktop-control/sidecar/handlers.h"

namespace ostrevel::sidecar {

namespace {

using Case = SidecarError::Case;

constexpr std::int64_t kMaxWindowId = std::numeric_limits<std::uint32_t>::max();

// "windowId": an integral number, or decimal digits with an optional "+";
// 1 to 2^32 - 1 either way. Nothing is wrapped: a text too long for any
// integer is refused like one out of range.
std::optional<std::uint32_t> windowIdOf(const json& v) {
  std::optional<std::int64_t> n;
  if (v.is_number()) {
    if (auto i = base::asInteger(v); i && i->exact) n = i->value;
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (!s.empty() && s[0] != '-') n = base::parseDecimalInt64(s);
  }
  if (!n || *n < 1 || *n > kMaxWindowId) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

double devicePixelRatioForScreen(platform::Platform& p, std::int64_t index) {
  const std::vector<double> screens = p.ScreenBackingScaleFactors();
  if (screens.empty()) return p.MainScreenBackingScaleFactor().value_or(1.0);
  if (index < 0 || index >= static_cast<std::int64_t>(screens.size())) index = 0;
  return screens[static_cast<std::size_t>(index)];
}

// Halves away from zero, held to the int64 range.
std::int64_t roundedPixel(double v) {
  const double r = std::round(v);
  if (!(r > -9223372036854775808.0)) return std::numeric_limits<std::int64_t>::min();
  if (!(r < 9223372036854775808.0)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(r);
}

base::Result<json> runVisionOcr(platform::Platform& p, const platform::Image& image,
                                const std::vector<std::string>& languages, bool fast, bool correction) {
  auto observations = p.RecognizeText(image, languages, fast, correction);
  if (!observations) return base::fail(Case::internal, "Vision OCR request failed: " + observations.error());
  const auto W = static_cast<double>(image.width), H = static_cast<double>(image.height);
  json words = json::array();
  for (const platform::TextObservation& o : *observations) {
    if (!o.topCandidate) continue;
    const std::string text = base::trimWhitespaceAndNewlines(o.topCandidate->string);
    if (text.empty()) continue;
    const double maxY = o.minY + o.height;
    json bbox = {{"x", roundedPixel(o.minX * W)},
                 {"y", roundedPixel((1 - maxY) * H)},
                 {"w", std::max<std::int64_t>(1, roundedPixel(o.width * W))},
                 {"h", std::max<std::int64_t>(1, roundedPixel(o.height * H))}};
    words.push_back({{"text", text},
                     {"confidence", static_cast<double>(o.topCandidate->confidence) * 100},
                     {"bbox", std::move(bbox)}});
  }
  return words;
}

}  // namespace

HandlerResult handleScreenshot(Context& ctx, Params params) {
  platform::Platform& p = ctx.platform;
  if (!screenRecordingAuthorized(ctx))
    return base::fail(Case::permissionDenied,
                      "screenshot requires Screen Recording permission (System Settings → Privacy & Security → "
                      "Screen Recording); after granting, restart this process.");
  const json* region = base::readObject(params, "region");
  const std::int64_t screen = base::readInt64(params, "screen").value_or(0);
  // Present with any value, null included, means a window capture.
  std::optional<std::uint32_t> windowId;
  if (params != nullptr && params->contains("windowId")) {
    windowId = windowIdOf(params->at("windowId"));
    if (!windowId)
      return base::fail(Case::invalidArgument, "screenshot.windowId must be a positive integer (CGWindowID)");
  }

  std::optional<platform::Image> image;
  std::string source;
  if (windowId) {
    image = p.WindowCreateImage(*windowId);
    if (!image)
      return base::fail(Case::notFound, "CGWindowListCreateImage failed for windowId=" + std::to_string(*windowId) +
                                            "; window may be minimized / closed / off-screen");
    source = "window:" + std::to_string(*windowId);
  } else {
    const std::vector<platform::DisplayId> displays = p.ActiveDisplayList();
    const bool listed = screen >= 0 && screen < static_cast<std::int64_t>(displays.size());
    image = p.DisplayCreateImage(listed ? displays[static_cast<std::size_t>(screen)] : p.MainDisplayId());
    if (!image)
      return base::fail(Case::internal,
                        "CGDisplayCreateImage returned nil; check Screen Recording permission for this app");
    source = "display:" + std::to_string(screen);
  }

  if (region != nullptr) {
    const double x = base::readNumber(region, "x").value_or(0), y = base::readNumber(region, "y").value_or(0);
    const double w = base::readNumber(region, "w").value_or(0), h = base::readNumber(region, "h").value_or(0);
    if (w > 0 && h > 0) {
      const auto W = static_cast<double>(image->width), H = static_cast<double>(image->height);
      const double clippedW = std::min(w, W - x), clippedH = std::min(h, H - y);
      if (clippedW <= 0 || clippedH <= 0 || x + clippedW <= 0 || y + clippedH <= 0) {
        const std::string size = std::to_string(image->width) + "x" + std::to_string(image->height) + ")";
        return base::fail(Case::invalidArgument,
                          windowId ? "screenshot.region (in window-local coords) is out of window bounds (" + size
                                   : "screenshot.region is out of display bounds (" + size);
      }
      if (auto cropped = image::cropImage(*image, x, y, clippedW, clippedH)) image = std::move(cropped);
      source += "+region";
    }
  }

  auto png = image::encodePng(*image);
  if (!png) return base::fail(Case::internal, "PNG encode failed");
  return json{{"pngBase64", base::encodeBase64(*png)},
              {"width", image->width},
              {"height", image->height},
              {"devicePixelRatio", devicePixelRatioForScreen(p, windowId ? 0 : screen)},
              {"source", std::move(source)}};
}

HandlerResult handleOcr(Context& ctx, Params params) {
  if (params == nullptr) return base::fail(Case::protocolError, "ocr requires params { imagePngBase64 }");
  const auto encoded = base::readString(params, "imagePngBase64");
  if (!encoded || encoded->empty())
    return base::fail(Case::protocolError, "ocr.imagePngBase64 is required (base64 PNG)");
  const auto bytes = base::decodeBase64(*encoded);
  if (!bytes) return base::fail(Case::protocolError, "ocr.imagePngBase64 is not valid base64");
  // The bytes are held as they are; wrapping them cannot fail here.
  auto image = image::decodePng(*bytes);
  if (!image) image = image::decodeJpeg(*bytes);
  if (!image) return base::fail(Case::protocolError, "ocr: failed to decode imagePngBase64 as PNG/JPEG");

  const std::vector<std::string> languages =
      base::readStringArray(params, "languages").value_or(std::vector<std::string>{});
  const bool fast = base::readString(params, "recognitionLevel") == "fast";
  const bool correction = base::readBool(params, "usesLanguageCorrection").value_or(true);
  auto words = runVisionOcr(ctx.platform, *image, languages, fast, correction);
  if (!words) return std::unexpected(words.error());
  return json{{"words", std::move(*words)},
              {"engine", "vision"},
              {"languagesUsed", languages.empty() ? json::array({"auto"}) : json(languages)}};
}

}  // namespace ostrevel::sidecar
