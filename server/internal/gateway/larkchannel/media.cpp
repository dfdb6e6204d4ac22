/*
 * Turns a message's attachments into uploaded files with URLs, and its markup into plain text.
 * ResolveMedia takes the resources in order; ResolveOne puts a time limit on each, under which
 * resolveWithin downloads the bytes and has the uploader post them as a multipart form. A resource
 * that fails is logged and left out, so the result can be shorter than the input. The text
 * functions work apart from this: ParseFeishuPost flattens a rich post into lines and image keys,
 * and StripMediaPlaceholders removes attachment markers.
 */
#include "server/internal/gateway/larkchannel/media.h"

#include <random>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "server/internal/gateway/httpclient/client.h"
#include "server/pkg/base/json.h"
#include "server/pkg/base/json_record.h"
#include "server/pkg/base/log.h"
#include "server/pkg/base/utf8.h"

namespace corvane::larkchannel {

namespace {

constexpr std::string_view kUploadPath = "/open/pavSheet/save";
constexpr auto kUploadRequestTimeout = std::chrono::seconds(30);

// Label and target each stop at their first closing bracket, so two images on one line are two
// matches and the text between them survives.
const re2::RE2 kImagePlaceholderRe(R"(!\[[^\]]*\]\([^)]*\))");
const re2::RE2 kTagPlaceholderRe(R"(<(?:file|folder|audio|video|sticker)\b[^>]*/?>)");

// 30 random bytes in hexadecimal.
std::string randomBoundary() {
  // One generator per thread, seeded once, so concurrent uploads need no lock around it.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string out;
  out.reserve(60);
  // Each round keeps the low 8 bits and writes two digits, so 30 rounds give 60 characters, inside
  // MIME's limit of 70 for a boundary.
  for (int i = 0; i < 30; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", static_cast<unsigned>(gen() & 0xff));
  return out;
}

// Makes a file name fit between the quotes of the filename parameter: a"b becomes a\"b. Line
// breaks are percent-encoded, since a raw one would end the header line in the middle of the name.
std::string escapeHeaderParam(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

class HTTPMediaUploader final : public MediaUploader {
 public:
  explicit HTTPMediaUploader(std::string base_url) : base_url_(std::move(base_url)) {}

  base::Result<std::string> Upload(const base::Context& ctx, std::string_view file_name,
                                   std::string_view bytes) override {
    const std::string boundary = randomBoundary();
    auto resp = httpclient::Do(ctx,
                               {.method = "POST",
                                .url = base_url_ + std::string(kUploadPath),
                                .headers = {"Content-Type: multipart/form-data; boundary=" + boundary},
                                .body = MultipartFileBody(boundary, file_name, bytes),
                                .timeout = kUploadRequestTimeout},
                               &conns_);
    if (!resp) {
      // Only an address that does not parse fails before the call.
      const bool not_made = resp.error().code() == base::ErrorCode::kInvalidArgument;
      return base::Fail(resp.error().Wrap(not_made ? "new upload request" : "upload request"));
    }
    // Checked before completeness, so an error answer that was also cut off is reported by its
    // status.
    if (resp->status != 200) return base::Fail("upload status {}", resp->status);
    if (!resp->complete) return base::Fail("decode upload response: {}", resp->error);
    if (base::TrimSpace(resp->body).empty()) return base::Fail("decode upload response: EOF");
    auto parsed = base::ParseJSON(resp->body);
    if (!parsed) return base::Fail(parsed.error().Wrap("decode upload response"));
    std::string url;
    base::JsonRecord answer(*parsed, "uploadResponse");
    // Reads url inside data, so {"data":{"url":"u"}} gives "u". A shape the record rejects shows
    // in Status; an url that is still empty afterwards gets its own error.
    answer.Object("data", "uploadData").String("url", url);
    if (auto ok = answer.Status(); !ok) return base::Fail(ok.error().Wrap("decode upload response"));
    if (url.empty()) return base::Fail("upload response missing url");
    return url;
  }

 private:
  const std::string base_url_;
  httpclient::Connections conns_;
};

// One resource under the caller's limit.
base::Result<std::string> resolveWithin(const base::Context& ctx, std::string_view message_id,
                                        MediaDownloader& downloader, MediaUploader& uploader,
                                        const InboundResource& resource) {
  // The download knows two kinds, so audio and video are fetched as "file".
  const std::string_view kind = resource.Type == "image" ? "image" : "file";
  auto bytes = downloader.DownloadMessageResource(ctx, message_id, resource.FileKey, kind);
  if (!bytes) return base::Fail(bytes.error().Wrap("download"));
  if (bytes->empty()) return base::Fail("empty attachment");
  // Measured after the download, on the bytes received; exactly kMaxMediaBytes still passes.
  if (bytes->size() > kMaxMediaBytes) return base::Fail("attachment too large: {} bytes", bytes->size());

  // The default follows the resource's own type, not kind: unnamed audio is fetched as "file" but
  // uploaded as audio.ogg.
  const std::string_view name = resource.FileName.empty() ? DefaultMediaName(resource.Type) : resource.FileName;
  auto url = uploader.Upload(ctx, name, *bytes);
  if (!url) return base::Fail(url.error().Wrap("upload"));
  return url;
}

}  // namespace

// kUploadPath begins with a slash, so trailing ones are removed to keep the joined address from
// doubling it. The empty test guards back().
std::shared_ptr<MediaUploader> NewHTTPMediaUploader(std::string base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  return std::make_shared<HTTPMediaUploader>(std::move(base_url));
}

std::string MultipartFileBody(std::string_view boundary, std::string_view file_name, std::string_view bytes) {
  std::string body;
  // The fixed text takes 112 bytes, which leaves 48 of the 160 for characters lengthened by
  // escaping. A name that needs more only costs a reallocation.
  body.reserve(bytes.size() + file_name.size() + 2 * boundary.size() + 160);
  body += "--";
  body += boundary;
  body += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
  body += escapeHeaderParam(file_name);
  body += "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  body += bytes;
  // This line break belongs to the closing delimiter and not to the file, so the content arrives
  // byte for byte.
  body += "\r\n--";
  body += boundary;
  body += "--\r\n";
  return body;
}

std::string_view DefaultMediaName(std::string_view resource_type) {
  if (resource_type == "audio") return "audio.ogg";
  if (resource_type == "image") return "image.png";
  if (resource_type == "video") return "video.mp4";
  return "file.bin";
}

base::Result<std::string> ResolveOne(const base::Context& ctx, std::string_view message_id, MediaDownloader& downloader,
                                     MediaUploader& uploader, const InboundResource& resource) {
  // The limit starts anew for each resource, so a slow one does not use up the time of the next,
  // and a message with three may take three times the limit.
  auto [limited, release] = base::WithTimeout(ctx, kMediaResolveTimeout);
  auto url = resolveWithin(limited, message_id, downloader, uploader, resource);
  release();
  return url;
}

std::vector<ResolvedAttachment> ResolveMedia(const base::Context& ctx, std::string_view message_id,
                                             const std::vector<InboundResource>& resources, MediaDownloader& downloader,
                                             MediaUploader& uploader) {
  std::vector<ResolvedAttachment> out;
  for (const InboundResource& r : resources) {
    // Nothing to download without a key; such an entry is passed over without a log line.
    if (r.FileKey.empty()) continue;
    auto url = ResolveOne(ctx, message_id, downloader, uploader, r);
    if (!url) {
      base::DefaultLogger().Warn("lark_media: resolve attachment failed, skipping",
                                 {{"type", r.Type}, {"file_name", r.FileName}, {"err", url.error()}});
      continue;
    }
    // The name is handed on as it came, even when empty: the default name serves the upload alone.
    // Types other than "image" become "file".
    out.push_back({r.Type == "image" ? "image" : "file", std::move(*url), r.FileName});
  }
  return out;
}

PostText ParseFeishuPost(std::string_view raw) {
  auto parsed = base::ParseJSON(raw);
  if (!parsed) return {};
  std::string title;
  std::vector<std::string> lines;
  std::vector<std::string> keys;
  base::JsonRecord post(*parsed, "feishuPost");
  post.String("title", title);
  if (!title.empty()) lines.push_back(title);
  if (!post.Status()) return {};
  // Read strictly: a post of another shape gives nothing rather than half
  // of itself.
  if (const base::Json* content = base::FindMember(*parsed, "content"); content != nullptr && !content->is_null()) {
    if (!content->is_array()) return {};
    for (const base::Json& paragraph : *content) {
      if (paragraph.is_null()) continue;
      if (!paragraph.is_array()) return {};
      std::string line;
      // Texts of one paragraph are joined without a separator, and images go to keys only. Title
      // "T" with paragraphs ["Hi ", link "docs"] and [image k1] gives "T\nHi docs" and {k1}; the
      // image paragraph adds no line.
      for (const base::Json& element : paragraph) {
        std::string tag, text, image_key;
        base::JsonRecord e(element, "postElement");
        e.String("tag", tag);
        e.String("text", text);
        e.String("image_key", image_key);
        if (!e.Status()) return {};
        if ((tag == "text" || tag == "a" || tag == "md") && !text.empty()) line += text;
        if (tag == "img" && !image_key.empty()) keys.push_back(std::move(image_key));
      }
      if (!line.empty()) lines.push_back(std::move(line));
    }
  }
  const std::string joined = fmt::format("{}", fmt::join(lines, "\n"));
  return {std::string(base::TrimSpace(joined)), std::move(keys)};
}

std::string StripMediaPlaceholders(std::string_view text) {
  if (text.empty()) return {};
  std::string out(text);
  re2::RE2::GlobalReplace(&out, kImagePlaceholderRe, "");
  re2::RE2::GlobalReplace(&out, kTagPlaceholderRe, "");
  // Trims the ends only; spaces that stood on both sides of a removed marker stay in the text.
  return std::string(base::TrimSpace(out));
}

}  // namespace corvane::larkchannel
