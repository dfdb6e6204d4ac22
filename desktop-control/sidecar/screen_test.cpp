// "screenshot" and "ocr" on the simulator.
#include "desktop-control/base/base64.h"
#include "desktop-control/image/codecs.h"
#include "desktop-control/sidecar/handler_fixture.h"
#include "desktop-control/testing/jpeg_encoder.h"

namespace ostrevel::sidecar {
namespace {

using Failure = std::pair<std::string, std::string>;

constexpr const char* kScreens = R"({
  "displays": [{"bounds": [0, 0, 1000, 800]}, {"bounds": [1000, 0, 500, 400], "pixels": [1000, 800]}],
  "screens": [2.0, 1.0],
  "windowImages": {"1234": [640, 480], "4242": [300, 260]}})";

class Screenshot : public HandlerTest {
 protected:
  void SetUp() override { load(kScreens); }
  // The result with its PNG decoded and checked against the stated size.
  std::pair<json, platform::Image> shot(const json& params) {
    json r = ok(handleScreenshot, params);
    auto bytes = base::decodeBase64(r.value("pngBase64", ""));
    EXPECT_TRUE(bytes.has_value());
    auto image = image::decodePng(bytes.value_or(""));
    EXPECT_TRUE(image.has_value());
    if (!image) return {r, {}};
    EXPECT_EQ(r["width"], image->width);
    EXPECT_EQ(r["height"], image->height);
    return {r, *image};
  }
};

std::array<std::uint8_t, 4> firstPixel(const platform::Image& image) {
  return {image.rgba[0], image.rgba[1], image.rgba[2], image.rgba[3]};
}

TEST_F(Screenshot, TheWindowIdForms) {
  for (json id : {json(1234), json(1234.0), json("1234"), json("+1234"), json("0001234")}) {
    auto [r, image] = shot({{"windowId", id}, {"screen", 1}});
    EXPECT_EQ(r["source"], "window:1234") << id;
    EXPECT_EQ(r["width"], 640);
    EXPECT_EQ(r["devicePixelRatio"], 2.0);  // screen 0, whatever "screen" says
  }
  for (json id : {json(nullptr), json(0), json("0"), json(-3), json("-3"), json("12a"), json(1.5), json(4294967296LL),
                  json("4294967296"), json("99999999999999999999999"), json(""), json("+"), json(" 1"), json(true),
                  json::array({1})}) {
    EXPECT_EQ(failure(handleScreenshot, {{"windowId", id}}),
              (Failure{"INVALID_ARGUMENT", "screenshot.windowId must be a positive integer (CGWindowID)"}))
        << id;
  }
  EXPECT_EQ(
      failure(handleScreenshot, {{"windowId", 4294967295LL}}),
      (Failure{
          "NOT_FOUND",
          "CGWindowListCreateImage failed for windowId=4294967295; window may be minimized / closed / off-screen"}));
}

TEST_F(Screenshot, PermissionComesFirst) {
  control(R"({"cmd":"permissions","screenRecording":false})");
  EXPECT_EQ(failure(handleScreenshot, {{"windowId", nullptr}}),
            (Failure{"PERMISSION_DENIED",
                     "screenshot requires Screen Recording permission (System Settings → Privacy & Security → Screen "
                     "Recording); after granting, restart this process."}));
}

TEST_F(Screenshot, DisplaysByIndex) {
  auto [second, image] = shot({{"screen", 1}});
  EXPECT_EQ(second["source"], "display:1");
  EXPECT_EQ(second["width"], 1000);  // its pixels, not its points
  EXPECT_EQ(second["devicePixelRatio"], 1.0);
  // Out of range: the main display, labelled with the index asked for, and
  // the scale factor of screen 0.
  for (int screen : {5, -1}) {
    auto [r, img] = shot({{"screen", screen}});
    EXPECT_EQ(r["source"], "display:" + std::to_string(screen));
    EXPECT_EQ(r["width"], 1000);
    EXPECT_EQ(r["height"], 800);
    EXPECT_EQ(r["devicePixelRatio"], 2.0);
  }
  EXPECT_EQ(shot({{"screen", 1.5}}).first["source"], "display:0");

  load(R"({"displays": [], "screens": []})");
  EXPECT_EQ(failure(handleScreenshot),
            (Failure{"INTERNAL", "CGDisplayCreateImage returned nil; check Screen Recording permission for this app"}));
  load(R"({"screens": [], "windowImages": {"7": [10, 10]}})");
  EXPECT_EQ(shot({{"windowId", 7}}).first["devicePixelRatio"], 1.0);  // no screens at all
}

TEST_F(Screenshot, Regions) {
  struct Case {
    json region;
    std::int64_t width, height;  // the whole 1000x800 image when no region applies
    std::int64_t x0, y0;         // where the first pixel comes from
  };
  const Case cases[] = {
      {{{"x", 100}, {"y", 100}, {"w", 10000}, {"h", 10000}}, 900, 700, 100, 100},
      {{{"x", -50}, {"y", 0}, {"w", 100}, {"h", 100}}, 50, 100, 0, 0},
      {{{"x", 300}, {"y", 260}, {"w", 5.2}, {"h", 3.5}}, 6, 4, 300, 260},
      {{{"x", 10.5}, {"y", 20.25}, {"w", 5.2}, {"h", 3.5}}, 6, 4, 10, 20},
      {{{"x", 990}, {"y", 790}, {"w", 20}, {"h", 20}}, 10, 10, 990, 790},
      {{{"w", 1}, {"h", 1}}, 1, 1, 0, 0},
      {{{"x", 100}, {"y", 100}, {"w", 0}, {"h", 50}}, 1000, 800, 0, 0},
      {{{"x", 100}, {"y", 100}, {"w", 50}, {"h", -1}}, 1000, 800, 0, 0},
      {{{"x", 100}, {"y", 100}, {"w", "50"}, {"h", 50}}, 1000, 800, 0, 0},
      {json::array({100, 100, 50, 50}), 1000, 800, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region.dump());
    auto [r, image] = shot({{"region", c.region}});
    const bool whole = c.width == 1000 && c.height == 800;
    EXPECT_EQ(r["source"], whole ? "display:0" : "display:0+region");
    EXPECT_EQ(r["width"], c.width);
    EXPECT_EQ(r["height"], c.height);
    if (!image.rgba.empty()) {
      EXPECT_EQ(firstPixel(image), testing::patternPixel(c.x0, c.y0));
    }
  }
  for (json region :
       {json{{"x", 1000}, {"y", 0}, {"w", 10}, {"h", 10}}, json{{"x", -100}, {"y", 0}, {"w", 100}, {"h", 10}},
        json{{"x", 0}, {"y", 800}, {"w", 10}, {"h", 10}}, json{{"x", 0}, {"y", -20}, {"w", 10}, {"h", 20}}}) {
    EXPECT_EQ(failure(handleScreenshot, {{"region", region}}),
              (Failure{"INVALID_ARGUMENT", "screenshot.region is out of display bounds (1000x800)"}))
        << region;
  }
  EXPECT_EQ(
      failure(handleScreenshot, {{"windowId", 4242}, {"region", {{"x", 300}, {"w", 10}, {"h", 10}}}}),
      (Failure{"INVALID_ARGUMENT", "screenshot.region (in window-local coords) is out of window bounds (300x260)"}));
  auto [win, image] = shot({{"windowId", "4242"}, {"region", {{"x", 280}, {"y", 250}, {"w", 100}, {"h", 100}}}});
  EXPECT_EQ(win["source"], "window:4242+region");
  EXPECT_EQ(win["width"], 20);
  EXPECT_EQ(win["height"], 10);
  EXPECT_EQ(firstPixel(image), testing::patternPixel(280, 250));
}

constexpr const char* kGif = "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";

platform::Image blank(std::int64_t w, std::int64_t h) {
  return platform::Image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w * h * 4), 200)};
}

TEST_F(HandlerTest, OcrFailuresInTheirOrder) {
  load(R"({"ocr": [{"size": [8, 8], "error": "request busy"}]})");
  const std::string png = base::encodeBase64(*image::encodePng(blank(8, 8)));
  const struct {
    json params;
    Failure failure;
  } cases[] = {
      {nullptr, {"PROTOCOL_ERROR", "ocr requires params { imagePngBase64 }"}},
      {json::object(), {"PROTOCOL_ERROR", "ocr.imagePngBase64 is required (base64 PNG)"}},
      {{{"imagePngBase64", ""}}, {"PROTOCOL_ERROR", "ocr.imagePngBase64 is required (base64 PNG)"}},
      {{{"imagePngBase64", 5}}, {"PROTOCOL_ERROR", "ocr.imagePngBase64 is required (base64 PNG)"}},
      {{{"imagePngBase64", "%%%%"}}, {"PROTOCOL_ERROR", "ocr.imagePngBase64 is not valid base64"}},
      {{{"imagePngBase64", png.substr(0, png.size() - 1)}},
       {"PROTOCOL_ERROR", "ocr.imagePngBase64 is not valid base64"}},
      {{{"imagePngBase64", png.substr(0, 8) + "\n" + png.substr(8)}},
       {"PROTOCOL_ERROR", "ocr.imagePngBase64 is not valid base64"}},
      {{{"imagePngBase64", "ab=c"}}, {"PROTOCOL_ERROR", "ocr.imagePngBase64 is not valid base64"}},
      {{{"imagePngBase64", kGif}}, {"PROTOCOL_ERROR", "ocr: failed to decode imagePngBase64 as PNG/JPEG"}},
      {{{"imagePngBase64", png}}, {"INTERNAL", "Vision OCR request failed: request busy"}},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(handleOcr, c.params), c.failure) << c.params;
  EXPECT_EQ(logOf("recognize").size(), 1u);
}

TEST_F(HandlerTest, OcrWordsFromAJpeg) {
  load(R"({"ocr": [
    {"size": [100, 100], "observations": [{"text": "elsewhere"}]},
    {"size": [64, 48], "observations": [
      {"text": "  Hello \n", "confidence": 0.9, "box": [0.1, 0.2, 0.3, 0.4]},
      {"text": " \t\u00a0\u3000\n"},
      {"text": null},
      {"text": "tiny", "confidence": 0.25, "box": [0.0390625, 0.5, 0.0001, 0.0001]}]}]})");
  const std::string jpeg = base::encodeBase64(testing::encodeJpeg(blank(64, 48)));
  const json r = ok(handleOcr, {{"imagePngBase64", jpeg}});
  EXPECT_EQ(r["engine"], "vision");
  EXPECT_EQ(r["languagesUsed"], json::array({"auto"}));
  ASSERT_EQ(r["words"].size(), 2u);
  const json& hello = r["words"][0];
  EXPECT_EQ(hello["text"], "Hello");
  EXPECT_EQ(hello["confidence"].get<double>(), static_cast<double>(0.9f) * 100);  // widened, not rounded
  // x = 0.1 * 64, y = (1 - 0.6) * 48, w = 0.3 * 64, h = 0.4 * 48, halves away from zero.
  EXPECT_EQ(hello["bbox"], json::parse(R"({"x":6,"y":19,"w":19,"h":19})"));
  EXPECT_EQ(r["words"][1]["text"], "tiny");
  EXPECT_EQ(r["words"][1]["confidence"], 25.0);
  EXPECT_EQ(r["words"][1]["bbox"], json::parse(R"({"x":3,"y":24,"w":1,"h":1})"));
  EXPECT_EQ(logOf("recognize")[0]["languages"], json::array());
  EXPECT_EQ(logOf("recognize")[0]["fast"], false);
  EXPECT_EQ(logOf("recognize")[0]["languageCorrection"], true);

  struct Case {
    json extra;
    json languagesUsed, languages;
    bool fast, correction;
  };
  const Case cases[] = {
      {{{"languages", {"zh-Hans", "en-US"}}, {"recognitionLevel", "fast"}, {"usesLanguageCorrection", false}},
       {"zh-Hans", "en-US"},
       {"zh-Hans", "en-US"},
       true,
       false},
      {{{"languages", {"en-US", 3}}, {"recognitionLevel", "Fast"}, {"usesLanguageCorrection", "no"}},
       {"auto"},
       json::array(),
       false,
       true},
      {{{"languages", "en-US"}, {"recognitionLevel", 1}}, {"auto"}, json::array(), false, true},
  };
  for (const Case& c : cases) {
    json params = c.extra;
    params["imagePngBase64"] = jpeg;
    EXPECT_EQ(ok(handleOcr, params)["languagesUsed"], c.languagesUsed) << c.extra;
    const json logged = logOf("recognize").back();
    EXPECT_EQ(logged["languages"], c.languages);
    EXPECT_EQ(logged["fast"], c.fast);
    EXPECT_EQ(logged["languageCorrection"], c.correction);
  }
}

TEST_F(HandlerTest, OcrOfAScreenshotWithNoTextFindsNoWords) {
  load(R"({"displays": [{"bounds": [0, 0, 320, 200]}]})");
  const json shot = ok(handleScreenshot);
  const json r = ok(handleOcr, {{"imagePngBase64", shot["pngBase64"]}});
  EXPECT_EQ(r["words"], json::array());
  EXPECT_EQ(logOf("recognize")[0]["width"], 320);
  EXPECT_EQ(logOf("recognize")[0]["height"], 200);
}

}  // namespace
}  // namespace ostrevel::sidecar
