// The attachments of a chat message, handed over to the agent: each image
// or file is downloaded from the platform through the receiving bot,
// uploaded to the agent service's upload endpoint, and reaches the run as
// the URL the service returns. Also the two text functions of chat
// messages: a rich-text post read into plain text and image keys, and the
// removal of the platform's media placeholders from a message's text.
//
// Resources are handled one after the other, each held in memory whole;
// one that fails is logged and skipped, never the whole message.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/pkg/base/context.h"
#include "server/pkg/base/error.h"

namespace corvane::larkchannel {

// The largest attachment handed over; exactly this many bytes still pass.
inline constexpr std::size_t kMaxMediaBytes = 33554432;
// Download and upload of one resource together.
inline constexpr std::chrono::seconds kMediaResolveTimeout{30};

class MediaDownloader {
 public:
  virtual ~MediaDownloader() = default;
  // The bytes of a message's image or file (`resource_type` "image" or
  // "file"). Errors: the call's own, "message resource get failed:
  // code=%d msg=%s", "message resource get returned empty body".
  [[nodiscard]] virtual base::Result<std::string> DownloadMessageResource(const base::Context& ctx,
                                                                          std::string_view message_id,
                                                                          std::string_view file_key,
                                                                          std::string_view resource_type) = 0;
};

class MediaUploader {
 public:
  virtual ~MediaUploader() = default;
  // The URL of the stored file. Safe for concurrent calls.
  [[nodiscard]] virtual base::Result<std::string> Upload(const base::Context& ctx, std::string_view file_name,
                                                         std::string_view bytes) = 0;
};

// An uploader posting one multipart part ("file") to
// {base_url}/open/pavSheet/save, each request limited to 30 s; trailing "/"
// of the address removed. Errors: "upload request: %w", "upload status %d",
// "decode upload response: %w", "upload response missing url", "new upload
// request: %w" (an address that does not parse).
[[nodiscard]] std::shared_ptr<MediaUploader> NewHTTPMediaUploader(std::string base_url);

// The multipart/form-data body of one part: field "file", `file_name` in
// the header with `\` and `"` escaped, and CR and LF written as %0D and
// %0A so that a name from the chat cannot add header lines of its own.
[[nodiscard]] std::string MultipartFileBody(std::string_view boundary, std::string_view file_name,
                                            std::string_view bytes);

// One resource of a chat message.
struct InboundResource {
  std::string Type;      // the platform's kind: "image", "file", "audio", "video", "sticker", ...
  std::string FileKey;   // the resource's key within the message
  std::string FileName;  // may be empty
};

// One handed-over resource.
struct ResolvedAttachment {
  std::string Type;  // "image", or "file" for every other kind
  std::string URL;
  std::string Name;  // as the platform gave it, possibly empty
};

// The upload name of a resource without file name: "audio.ogg",
// "image.png", "video.mp4", else "file.bin".
[[nodiscard]] std::string_view DefaultMediaName(std::string_view resource_type);

// The resources that could be handed over, in message order; an empty file
// key is skipped, a failure logged and skipped.
[[nodiscard]] std::vector<ResolvedAttachment> ResolveMedia(const base::Context& ctx, std::string_view message_id,
                                                           const std::vector<InboundResource>& resources,
                                                           MediaDownloader& downloader, MediaUploader& uploader);
// One resource's URL, within 30 s for download and upload together. Errors:
// "download: %w", "empty attachment", "attachment too large: %d bytes",
// "upload: %w".
[[nodiscard]] base::Result<std::string> ResolveOne(const base::Context& ctx, std::string_view message_id,
                                                   MediaDownloader& downloader, MediaUploader& uploader,
                                                   const InboundResource& resource);

struct PostText {
  std::string Text;
  std::vector<std::string> ImageKeys;
};

// A rich-text post ({"title":…,"content":[[{"tag","text","image_key"}…]…]},
// keys in any case): the title, then one line per paragraph of its "text",
// "a" and "md" texts joined, trimmed; the keys of its "img" elements. A post
// that does not read as one gives nothing.
[[nodiscard]] PostText ParseFeishuPost(std::string_view raw);

// `text` without markdown images ("![…](…)") and media tags ("<file …/>",
// folder, audio, video, sticker), trimmed at both ends.
[[nodiscard]] std::string StripMediaPlaceholders(std::string_view text);

}  // namespace corvane::larkchannel
