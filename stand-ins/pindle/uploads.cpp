// Uploads: presigned PUTs, multipart forms, and the objects they leave under objects/.
#include "rules.h"
#include "service.h"

#include "core/fs.h"
#include "core/text.h"

#include <regex>

namespace pindle {

namespace {

// This is 10485760 bytes. The checks use >, so a file of exactly that size passes.
constexpr std::size_t kUploadLimit = 10u << 20;

// Only the extension of a client's file name is kept, and only letters and digits.
std::string stored_name(const std::string& client_name) {
  std::string ext;
  if (auto dot = client_name.rfind('.'); dot != std::string::npos) {
    for (char ch : client_name.substr(dot + 1)) {
      if (std::isalnum(static_cast<unsigned char>(ch)))
        ext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    }
    // Photo.PNG keeps .png and a.tar.gz keeps .gz. An extension above eight characters is dropped,
    // not cut, since valid_name() takes at most eight.
    if (ext.size() > 8) ext.clear();
  }
  return random_hex(16) + (ext.empty() ? "" : "." + ext);
}

// Has to accept what stored_name() makes. regex_match covers the whole string, so a name with a
// slash or .. fails before it is joined to the objects folder.
bool valid_name(const std::string& name) {
  static const std::regex re("[0-9a-f]{32}(\\.[a-z0-9]{1,8})?");
  return std::regex_match(name, re);
}

std::string type_for(const std::string& name) {
  static const std::map<std::string, std::string> types = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"webp", "image/webp"}, {"mp3", "audio/mpeg"},       {"wav", "audio/wav"},   {"webm", "audio/webm"},
      {"ogg", "audio/ogg"},   {"m4a", "audio/mp4"},        {"mp4", "video/mp4"},   {"pdf", "application/pdf"},
      {"txt", "text/plain"},  {"json", "application/json"}};
  // The table is in lower case, as are the extensions from stored_name(); an unknown or absent one
  // falls back to plain bytes.
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return "application/octet-stream";
  auto it = types.find(name.substr(dot + 1));
  return it == types.end() ? "application/octet-stream" : it->second;
}

// A type that a browser would run as a page or script on our origin is served as bytes.
std::string served_type(const std::string& type) {
  std::string t;
  for (char ch : type) t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  // The type can be the client's own text, stored as sent, so it is filtered on the way out. "xml"
  // also catches image/svg+xml, and a line break would start a new header line.
  if (t.find("html") != std::string::npos || t.find("xml") != std::string::npos ||
      t.find("javascript") != std::string::npos || t.find('\r') != std::string::npos ||
      t.find('\n') != std::string::npos) {
    return "application/octet-stream";
  }
  return type.empty() ? "application/octet-stream" : type;
}

struct FilePart {
  std::string filename;
  std::string content_type;
  std::string bytes;
};

// Walks the parts and returns the first whose headers contain name="file", or nullopt when none
// does or the framing breaks off.
std::optional<FilePart> multipart_file(const ApiRequest& req) {
  std::string ct = req.header("content-type");
  auto b = ct.find("boundary=");
  if (ct.find("multipart/form-data") == std::string::npos || b == std::string::npos) return std::nullopt;
  std::string boundary = ct.substr(b + 9);
  // Cut at a following parameter first, so that the closing quote is the last character when the
  // quotes are taken off.
  if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  if (boundary.empty()) return std::nullopt;
  const std::string delim = "--" + boundary;
  const std::string& body = req.body;
  std::size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    std::size_t head = pos + delim.size();
    // The delimiter followed by -- closes the form. head is at most body.size(), where compare
    // sees an empty rest and does not throw.
    if (body.compare(head, 2, "--") == 0) break;
    if (body.compare(head, 2, "\r\n") != 0) break;
    head += 2;
    std::size_t head_end = body.find("\r\n\r\n", head);
    if (head_end == std::string::npos) break;
    std::string headers = body.substr(head, head_end - head);
    std::size_t data = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, so it is part of the search and
    // stays out of the bytes. For an empty file next equals data.
    std::size_t next = body.find("\r\n" + delim, data);
    if (next == std::string::npos) break;
    // Lowered for the lookups only. Both strings have the same length, so an offset found in one
    // fits the other.
    std::string lower;
    for (char ch : headers) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    if (lower.find("name=\"file\"") != std::string::npos) {
      FilePart part;
      if (auto f = headers.find("filename=\""); f != std::string::npos) {
        // 10 is the length of filename=" and 13 further down that of content-type: with its colon.
        auto end = headers.find('"', f + 10);
        if (end != std::string::npos) part.filename = headers.substr(f + 10, end - f - 10);
      }
      if (auto t = lower.find("content-type:"); t != std::string::npos) {
        auto end = headers.find("\r\n", t);
        part.content_type = std::string(
            ostrel::core::trim(headers.substr(t + 13, end == std::string::npos ? std::string::npos : end - t - 13)));
      }
      part.bytes = body.substr(data, next - data);
      return part;
    }
    // Skips the line break, so pos is at a delimiter again, as the top of the loop expects.
    pos = next + 2;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The handlers call this before they insert the row or set its size, so a failed write gives a 500
// and no row that claims stored bytes.
void write_object(const fs::path& dir, const std::string& name, const std::string& bytes) {
  ostrel::core::AtomicWriteOptions o;
  o.mode = 0600;
  if (!ostrel::core::write_file_atomic(dir / name, bytes, o)) throw HttpError(500, "cannot store the upload");
}

}  // namespace

// The row gets its size at once, so object_get() can serve it, unlike a fresh slot from
// oss_presign(). The owner column is not set and stays NULL.
Reply Service::upload_avatar(const ApiRequest& req, const Caller&, const Params&) {
  auto part = multipart_file(req);
  if (!part) throw HttpError(400, "缺少文件字段 file");
  if (part->bytes.size() > kUploadLimit) throw HttpError(413, "文件超过 10 MiB");
  std::string name = stored_name(part->filename);
  write_object(opts_.state_dir / "objects", name, part->bytes);
  std::string type = part->content_type.empty() ? type_for(name) : part->content_type;
  store_.exec("INSERT INTO objects(name, content_type, size, created_at) VALUES(?1, ?2, ?3, ?4)",
              {name, type, static_cast<std::int64_t>(part->bytes.size()), now_ms()});
  return json_reply(200, {{"url", object_url(name)}});
}

// Works as upload_avatar() does, but records the caller as owner. The client's file name goes back
// in the reply and is not stored.
Reply Service::upload_file(const ApiRequest& req, const Caller& c, const Params&) {
  auto part = multipart_file(req);
  if (!part) throw HttpError(400, "缺少文件字段 file");
  if (part->bytes.size() > kUploadLimit) throw HttpError(413, "文件超过 10 MiB");
  std::string name = stored_name(part->filename);
  write_object(opts_.state_dir / "objects", name, part->bytes);
  std::string type = part->content_type.empty() ? type_for(name) : part->content_type;
  store_.exec("INSERT INTO objects(name, content_type, size, owner, created_at) VALUES(?1, ?2, ?3, ?4, ?5)",
              {name, type, static_cast<std::int64_t>(part->bytes.size()), c.user_id, now_ms()});
  std::string url = object_url(name);
  return json_reply(
      200, {{"url", url}, {"files", {{{"url", url}, {"name", part->filename}, {"size", part->bytes.size()}}}}});
}

// Without a stored document the reply is an empty array.
Reply Service::upload_team_avatars(const ApiRequest&, const Caller&, const Params&) {
  return json_reply(200, store_.doc("team_avatars", Json::array()));
}

Reply Service::oss_presign(const ApiRequest& req, const Caller& c, const Params&) {
  std::string filename = req.param("filename");
  if (filename.empty()) throw HttpError(400, "filename required");
  std::string name = stored_name(filename);
  // There are no bytes or part headers yet, so the type comes from the extension alone; oss_put()
  // may replace it.
  std::string type = type_for(name);
  // A row without a size is a slot waiting for its PUT; the random name is the permission.
  store_.exec("INSERT INTO objects(name, content_type, owner, created_at) VALUES(?1, ?2, ?3, ?4)",
              {name, type, c.user_id, now_ms()});
  std::string url = object_url(name);
  return json_reply(200, {{"upload_url", opts_.base_url + "/oss/put/" + name},
                          {"content_type", type},
                          {"public_url", url},
                          {"signed_url", url + "?signature=" + random_hex(8)},
                          {"headers", {{"Content-Type", type}}}});
}

Reply Service::oss_put(const ApiRequest& req, const Caller&, const Params& p) {
  if (!valid_name(p[0])) throw HttpError(404, "no such upload slot");
  auto slot = store_.row("SELECT size FROM objects WHERE name = ?1", {p[0]}, {"size:i"});
  if (!slot) throw HttpError(404, "no such upload slot");
  // size is NULL until a PUT has succeeded, so a second one gets the 409. An empty body stores 0,
  // which also counts as uploaded.
  if (!(*slot)["size"].is_null()) throw HttpError(409, "already uploaded");
  if (req.body.size() > kUploadLimit) throw HttpError(413, "upload larger than 10 MiB");
  write_object(opts_.state_dir / "objects", p[0], req.body);
  std::string type = req.header("content-type");
  // NULLIF turns an empty header into NULL, and COALESCE then keeps the type set by oss_presign().
  // Running this after the write means that a set size stands for bytes already on disk.
  store_.exec("UPDATE objects SET size = ?2, content_type = COALESCE(NULLIF(?3, ''), content_type) WHERE name = ?1",
              {p[0], static_cast<std::int64_t>(req.body.size()), type});
  Reply r;
  r.status = 200;
  r.body.clear();
  r.content_type.clear();
  return r;
}

Reply Service::object_get(const ApiRequest&, const Caller&, const Params& p) {
  if (!valid_name(p[0])) throw HttpError(404, "Not Found");
  auto obj = store_.row("SELECT content_type, size FROM objects WHERE name = ?1", {p[0]}, {"content_type", "size:i"});
  // A slot still waiting for its PUT gets the same answer as an unknown name.
  if (!obj || (*obj)["size"].is_null()) throw HttpError(404, "Not Found");
  auto bytes = ostrel::core::read_file(opts_.state_dir / "objects" / p[0], kUploadLimit + 1);
  if (!bytes) throw HttpError(404, "Not Found");
  Reply r;
  r.body = std::move(*bytes);
  r.content_type = served_type((*obj)["content_type"]);
  // Keeps browsers from guessing a page or script out of content that served_type() has labelled
  // as plain bytes.
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

}  // namespace pindle
