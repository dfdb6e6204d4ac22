/*
 * Runs attachments through the whole path: FakeDownloader hands out bytes from a map, the real
 * HTTP uploader posts them to a loopback UploadServer, and the tests read back the requests that
 * server recorded. An answer that was not scripted carries a URL numbered by the requests received
 * so far, so an expected ".../3" also proves the order of uploads. Scripted answers are used up
 * first, in the order they were queued. The two text functions need no server and are checked from
 * tables of input and expected output.
 */
#include "server/internal/gateway/larkchannel/media.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/gateway/larkchannel/media_fixture_test.h"
#include "server/pkg/base/log.h"

namespace corvane::larkchannel {
namespace {

using ::testing::ElementsAre;
using testing::FakeDownloader;
using ::testing::HasSubstr;
using testing::ParseMultipart;
using testing::Part;
using testing::UploadServer;

// The filename of a part's Content-Disposition header as written.
std::string dispositionOf(const Part& p) {
  for (const std::string& h : p.headers) {
    // 21 is the length of "Content-Disposition: ", so the result starts at "form-data".
    if (h.rfind("Content-Disposition: ", 0) == 0) return h.substr(21);
  }
  // A value no expectation contains, so a missing header shows up as a failed comparison.
  return "<none>";
}

// Member order matters: `uploader` is initialised from upload.URL(), which needs the port the
// server got while it was constructed, so `upload` has to be declared before it.
class MediaTest : public ::testing::Test {
 protected:
  // The message id is fixed here because NamesTypesAndOrder checks that it reaches the downloader
  // unchanged.
  std::vector<ResolvedAttachment> resolve(const std::vector<InboundResource>& resources) {
    return ResolveMedia(base::Context::Background(), "om_msg", resources, downloader, *uploader);
  }
  // The one part of each upload so far.
  std::vector<Part> uploadedParts() const {
    std::vector<Part> out;
    for (const auto& r : upload.Requests()) {
      auto parts = ParseMultipart(r.content_type, r.body);
      // EXPECT and not ASSERT, because an ASSERT returns without a value and would not compile in
      // this function; the `continue` below then keeps the empty optional from being read. The
      // body is cut to 300 bytes since it can hold an attachment of 32 MiB.
      EXPECT_TRUE(parts.has_value()) << r.body.substr(0, 300);
      if (!parts) continue;
      EXPECT_EQ(parts->size(), 1u);
      out.insert(out.end(), parts->begin(), parts->end());
    }
    return out;
  }

  base::ScopedCaptureLogger log;
  UploadServer upload;
  FakeDownloader downloader;
  std::shared_ptr<MediaUploader> uploader = NewHTTPMediaUploader(upload.URL());
};

// Checks both sides of the limit with real sizes: 33554432 bytes pass, 33554433 do not. The
// fixture's server accepts bodies up to 40 MiB, so the largest attachment still fits together with
// its multipart headers and boundaries.
TEST_F(MediaTest, SizeLimitAppliesAfterTheDownload) {
  downloader.resources = {{"img_max", std::string(kMaxMediaBytes, 'x')},
                          {"img_over", std::string(kMaxMediaBytes + 1, 'y')},
                          {"img_empty", ""}};
  auto ok = ResolveOne(base::Context::Background(), "om_msg", downloader, *uploader, {"image", "img_max", ""});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, "https://files.test/1");
  auto parts = uploadedParts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].content.size(), kMaxMediaBytes);
  EXPECT_EQ(parts[0].content, std::string(kMaxMediaBytes, 'x'));

  // "img_missing" is absent from the map, so its error comes from the downloader and gains the
  // "download: " prefix in ResolveOne; the other two download well and are refused for their size.
  struct Case {
    std::string key;
    std::string want;
  } cases[] = {
      {"img_over", "attachment too large: 33554433 bytes"},
      {"img_empty", "empty attachment"},
      {"img_missing", "download: message resource get failed: code=234003 msg=resource not found"},
  };
  for (const Case& c : cases) {
    auto failed = ResolveOne(base::Context::Background(), "om_msg", downloader, *uploader, {"image", c.key, ""});
    ASSERT_FALSE(failed) << c.key;
    EXPECT_EQ(failed.error().text(), c.want);
  }
  // The one request is the upload of "img_max" above; the three failures added none.
  EXPECT_EQ(upload.Requests().size(), 1u) << "a refused resource is never uploaded";
}

// One message with eight resources: one has no key and one fails to download, which leaves six
// results. Names, kinds and order are then checked at each stage: result, download, upload and
// log.
TEST_F(MediaTest, NamesTypesAndOrder) {
  // "k_gone" is left out on purpose, so that its download fails in the middle of the list.
  downloader.resources = {{"k_img", "png"}, {"k_audio", "ogg"}, {"k_video", "mp4"},
                          {"k_stk", "stk"}, {"k_file", "pdf"},  {"k_named_img", "jpg"}};
  auto got = resolve({
      {"image", "k_img", ""},
      {"audio", "k_audio", ""},
      {"file", "", "skipped.txt"},  // no key: skipped, not downloaded
      {"video", "k_video", ""},
      {"file", "k_gone", "gone.txt"},  // fails: skipped, the rest goes on
      {"sticker", "k_stk", ""},
      {"file", "k_file", "report.pdf"},
      {"image", "k_named_img", "cat.jpg"},
  });

  std::vector<std::string> results;
  for (const auto& a : got) results.push_back(a.Type + "|" + a.Name + "|" + a.URL);
  // The URL numbers run from 1 to 6 without a gap because neither skipped resource reached the
  // upload server. Name stays empty where the platform gave none; the default name is used for the
  // upload alone.
  EXPECT_THAT(results, ElementsAre("image||https://files.test/1", "file||https://files.test/2",
                                   "file||https://files.test/3", "file||https://files.test/4",
                                   "file|report.pdf|https://files.test/5", "image|cat.jpg|https://files.test/6"));

  std::vector<std::string> downloads;
  for (const auto& d : downloader.Downloads()) {
    EXPECT_EQ(d.message_id, "om_msg");
    EXPECT_TRUE(d.had_deadline) << "download and upload run under one limit";
    downloads.push_back(d.file_key + ":" + d.type);
  }
  // Seven downloads for eight resources: "k_gone" was tried, the one without a key was not. Audio,
  // video and sticker are requested as "file", since the downloader knows just "image" and "file".
  EXPECT_THAT(downloads, ElementsAre("k_img:image", "k_audio:file", "k_video:file", "k_gone:file", "k_stk:file",
                                     "k_file:file", "k_named_img:image"));

  std::vector<std::string> names;
  for (const Part& p : uploadedParts()) names.push_back(dispositionOf(p) + "|" + p.content);
  // The default name follows the original kind, not the reduced one: audio is downloaded as "file"
  // but still uploaded as "audio.ogg". A sticker has no name of its own and falls to "file.bin".
  EXPECT_THAT(names, ElementsAre(R"(form-data; name="file"; filename="image.png"|png)",
                                 R"(form-data; name="file"; filename="audio.ogg"|ogg)",
                                 R"(form-data; name="file"; filename="video.mp4"|mp4)",
                                 R"(form-data; name="file"; filename="file.bin"|stk)",
                                 R"(form-data; name="file"; filename="report.pdf"|pdf)",
                                 R"(form-data; name="file"; filename="cat.jpg"|jpg)"));

  auto warned = log.sink().Find("lark_media: resolve attachment failed, skipping");
  // One warning for two skipped resources: an empty key is passed over silently, a failed download
  // is logged.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(base::AttrText(warned[0], "type"), "file");
  EXPECT_EQ(base::AttrText(warned[0], "file_name"), "gone.txt");
  EXPECT_THAT(base::AttrText(warned[0], "err"), HasSubstr("download: message resource get failed"));
}

TEST_F(MediaTest, TheRequestOnTheWire) {
  // Trailing slashes go, however many.
  for (const std::string& base : {upload.URL(), upload.URL() + "/", upload.URL() + "///"}) {
    // Each round builds its own uploader, as the slashes are removed from the address it is given;
    // the path check below would fail on "//open/pavSheet/save".
    auto url = NewHTTPMediaUploader(base)->Upload(base::Context::Background(), "a.txt", "hello");
    ASSERT_TRUE(url) << url.error().text();
  }
  const auto requests = upload.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/open/pavSheet/save");
  }
  // The body byte for byte, under the boundary the header names; a fresh
  // boundary for each request.
  const auto& first = requests[0];
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(first.content_type.rfind(prefix, 0), 0u) << first.content_type;
  const std::string boundary = first.content_type.substr(prefix.size());
  // The boundary differs from run to run, so its length is checked here and its value is read from
  // the header to build the expected body.
  EXPECT_GE(boundary.size(), 30u);
  EXPECT_EQ(first.body, "--" + boundary +
                            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
                            "Content-Type: application/octet-stream\r\n\r\nhello\r\n--" +
                            boundary + "--\r\n");
  EXPECT_NE(requests[1].content_type, first.content_type);
}

TEST_F(MediaTest, FileNameCannotBreakOutOfItsHeader) {
  // Quotes and backslashes escaped; CR and LF percent-encoded, so a name
  // from the chat cannot forge header lines or parts of its own.
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {R"(say "hi"\now.txt)", R"(form-data; name="file"; filename="say \"hi\"\\now.txt")"},
      {"x.txt\r\nContent-Type: text/html", R"(form-data; name="file"; filename="x.txt%0D%0AContent-Type: text/html")"},
      {"a\nb\rc", R"(form-data; name="file"; filename="a%0Ab%0Dc")"},
      {"报告 1.pdf", R"(form-data; name="file"; filename="报告 1.pdf")"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(uploader->Upload(base::Context::Background(), c.name, "bytes"));
  }
  auto parts = uploadedParts();
  ASSERT_EQ(parts.size(), std::size(cases));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // A raw CRLF in the second name would split the header there and give three header lines
    // instead of two, as ParseMultipart cuts at each CRLF.
    EXPECT_EQ(parts[i].headers.size(), 2u) << cases[i].want;
    EXPECT_EQ(dispositionOf(parts[i]), cases[i].want);
    EXPECT_EQ(parts[i].headers.back(), "Content-Type: application/octet-stream");
    EXPECT_EQ(parts[i].content, "bytes");
  }

  // A boundary in the name is harmless once it cannot start a line.
  const std::string body = MultipartFileBody("BOUND", "\r\n--BOUND\r\nX: y", "z");
  // Calling the body builder directly allows a known boundary, so a name holding that very
  // boundary can be compared byte for byte.
  EXPECT_EQ(body,
            "--BOUND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%0D%0A--BOUND%0D%0AX: y\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\nz\r\n--BOUND--\r\n");
}

TEST_F(MediaTest, UploadAnswers) {
  // The 201 answer carries a usable url and is still refused, so the status decides before the
  // content counts. A url that is absent, empty or under a null "data" gives one common error,
  // while a url of the wrong type is a decode error. Unknown fields such as "extra" are ignored.
  struct Case {
    int status;
    std::string body;
    std::string want;  // error text; empty: success with "https://u/1"
  } cases[] = {
      {200, R"({"code":0,"data":{"url":"https://u/1"},"extra":[1]})", ""},
      {201, R"({"data":{"url":"https://u/1"}})", "upload status 201"},
      {500, "oops", "upload status 500"},
      {200, R"({"data":{}})", "upload response missing url"},
      {200, R"({"data":{"url":""}})", "upload response missing url"},
      {200, R"({})", "upload response missing url"},
      {200, R"({"data":null})", "upload response missing url"},
      {200, "", "decode upload response: EOF"},
      {200, "<html>", "decode upload response: invalid character '<' looking for beginning of value"},
      {200, R"({"data":{"url":5}})",
       "decode upload response: json: cannot unmarshal number into Go struct field uploadResponse.data.url of type "
       "string"},
  };
  // All answers are queued before the first upload; the server takes them from the front, so the
  // two loops must run over the cases in the same order.
  for (const Case& c : cases) upload.Answer(c.status, c.body);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto url = uploader->Upload(base::Context::Background(), "f", "b");
    if (c.want.empty()) {
      ASSERT_TRUE(url) << url.error().text();
      EXPECT_EQ(*url, "https://u/1");
    } else {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().text(), c.want);
    }
  }

  // Through ResolveOne the cause is wrapped once more.
  upload.Answer(201, "");
  downloader.resources = {{"k", "bytes"}};
  auto failed = ResolveOne(base::Context::Background(), "om", downloader, *uploader, {"file", "k", "a.bin"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "upload: upload status 201");
}

TEST_F(MediaTest, UnreachableOrUnparsableAddress) {
  std::string closed_url;
  {
    // The inner block ends the server before the upload, which leaves an address whose port was
    // just in use but no longer answers.
    UploadServer gone;
    closed_url = gone.URL();
  }
  auto refused = NewHTTPMediaUploader(closed_url)->Upload(base::Context::Background(), "f", "b");
  ASSERT_FALSE(refused);
  // Compares the start of the text alone, because the system's own reason follows it.
  EXPECT_EQ(refused.error().text().rfind("upload request: Post \"" + closed_url + "/open/pavSheet/save\": ", 0), 0u)
      << refused.error().text();

  // The bracket of the IPv6 host is not closed. NewHTTPMediaUploader still returns an uploader;
  // the error appears at Upload.
  auto unparsable = NewHTTPMediaUploader("http://[::1")->Upload(base::Context::Background(), "f", "b");
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().text().rfind("new upload request: parse ", 0), 0u) << unparsable.error().text();
}

TEST(FeishuPostTest, Parse) {
  // In the first case "a" and "b" join to "ab" because the "at" element between them adds nothing,
  // and the link's text "c" becomes the next line. Trimming works on the finished text: "  t  "
  // and "  body " give "t  \n  body", with the inner blanks kept. Null paragraphs and null
  // elements are passed over, but one value of the wrong type empties the whole result, even a
  // title that was readable.
  struct Case {
    std::string raw;
    std::string text;
    std::vector<std::string> keys;
  } cases[] = {
      {R"({"title":"title","content":[[{"tag":"text","text":"a"},{"tag":"at","user_id":"ou_1","text":"@bob"},
          {"tag":"text","text":"b"}],[{"tag":"a","text":"c","href":"https://x"}]]})",
       "title\nab\nc",
       {}},
      // Images give keys, not text; empty texts and other tags add nothing;
      // a paragraph with no text gives no line; keys in any case.
      {R"({"Title":"","CONTENT":[[{"tag":"img","image_key":"img_1"},{"tag":"img","image_key":""}],
          [{"tag":"md","text":"**x**"},{"tag":"text","text":""},{"tag":"emotion","text":"smile"}],
          [{"Tag":"img","Image_Key":"img_2"}]]})",
       "**x**",
       {"img_1", "img_2"}},
      {R"({"title":"  t  ","content":[[{"tag":"text","text":"  body "}]]})", "t  \n  body", {}},
      {R"({"content":[null,[null,{"tag":"text","text":"z"}]]})", "z", {}},
      // Not a post: nothing at all.
      {"not json", "", {}},
      {R"({"zh_cn":{"title":"t","content":[[{"tag":"text","text":"a"}]]}})", "", {}},
      {R"([1,2])", "", {}},
      {R"({"title":5,"content":[[{"tag":"text","text":"a"}]]})", "", {}},
      {R"({"title":"t","content":[[{"tag":"text","text":7}]]})", "", {}},
      {R"({"title":"t","content":["para"]})", "", {}},
      {R"({"title":"t","content":{"a":1}})", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    PostText got = ParseFeishuPost(c.raw);
    EXPECT_EQ(got.Text, c.text);
    EXPECT_EQ(got.ImageKeys, c.keys);
  }
}

TEST(MediaPlaceholderTest, Strip) {
  // In the second case the image leaves its two neighbouring blanks, hence "look  here", while the
  // blank before the file tag ends up last and is trimmed. A tag is removed with or without the
  // closing slash, as "<folder …>" shows.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      // The blanks around a placeholder stay; only the ends are trimmed.
      {"look ![image](img_v3_abc) here <file key=\"file_v3_x\"/>", "look  here"},
      {"  ![image](k)  ", ""},
      {"<audio key=\"a\"/><video key=\"v\"/><sticker key=\"s\"/><folder key=\"f\">done", "done"},
      {"a ![alt text](https://x/y.png) b ![](k2) c", "a  b  c"},
      // Not placeholders: other tags, a name that only starts like one.
      {"<filed>x</filed> <b>bold</b> <files key=\"k\"/>", "<filed>x</filed> <b>bold</b> <files key=\"k\"/>"},
      {"![unclosed](k", "![unclosed](k"},
      {"\t 你好 ![image](k)\n", "你好"},
  };
  for (const Case& c : cases) EXPECT_EQ(StripMediaPlaceholders(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvane::larkchannel
