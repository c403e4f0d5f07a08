// Sign-in, registration and new-device verification.
#include "rules.h"
#include "service.h"

#include "core/crypto.h"
#include "core/text.h"

#include <fmt/format.h>

#include <regex>

namespace pindle {

namespace {

// regex_match needs the whole string to fit: eleven digits, the first a 1 and the second from 3 to
// 9. The pattern is static so that it is compiled only once.
bool looks_like_phone(const std::string& s) {
  static const std::regex re("1[3-9][0-9]{9}");
  return std::regex_match(s, re);
}

bool looks_like_email(const std::string& s) {
  auto at = s.find('@');
  return at != std::string::npos && at > 0 && s.find('.', at) != std::string::npos;
}

std::string mask(const std::string& target) {
  if (auto at = target.find('@'); at != std::string::npos) return target.substr(0, 1) + "***" + target.substr(at);
  if (target.size() >= 7) return target.substr(0, 3) + "****" + target.substr(target.size() - 4);
  return "****";
}

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char may hold, hence the cast.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// A correct code is deleted as it is accepted, so it works once, and callers should ask only after
// their other checks. The purpose is part of the key: a code sent for email does not pass for
// phone.
bool Service::take_code(const std::string& target, const std::string& purpose, const std::string& code) {
  if (target.empty() || code.empty()) return false;
  auto want = store_.row("SELECT code, expires_at FROM codes WHERE target = ?1 AND purpose = ?2", {target, purpose},
                         {"code", "expires_at:i"});
  if (!want) return false;
  if ((*want)["expires_at"].get<std::int64_t>() < now_ms() || (*want)["code"] != code) {
    // Six digits are guessable: a few wrong tries spend the code, as a new one must be sent.
    store_.exec("UPDATE codes SET misses = misses + 1 WHERE target = ?1 AND purpose = ?2", {target, purpose});
    // Must follow the update above: the wrong try that brings misses to 5 also removes the row,
    // and even the right code then fails.
    store_.exec("DELETE FROM codes WHERE target = ?1 AND purpose = ?2 AND (misses >= 5 OR expires_at < ?3)",
                {target, purpose, now_ms()});
    return false;
  }
  store_.exec("DELETE FROM codes WHERE target = ?1 AND purpose = ?2", {target, purpose});
  return true;
}

// Without a machine hash nothing is recorded. For a known device an empty name or system is passed
// as NULL, so COALESCE keeps the stored one, while last_active is always renewed.
void Service::record_device(const std::string& user_id, const Json& body) {
  std::string hash = str(body, "machine_hash");
  if (hash.empty()) return;
  store_.exec(
      "INSERT INTO devices(user_id, machine_hash, device_name, os, last_active) VALUES(?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(user_id, machine_hash) DO UPDATE SET device_name = COALESCE(excluded.device_name, device_name), "
      "os = COALESCE(excluded.os, os), last_active = excluded.last_active",
      {user_id, hash, str(body, "device_name").empty() ? Value(nullptr) : Value(str(body, "device_name")),
       str(body, "device_os").empty() ? Value(nullptr) : Value(str(body, "device_os")), now_ms()});
}

void Service::security_log(const std::string& user_id, const std::string& action) {
  store_.exec("INSERT INTO security_logs(user_id, action, created_at) VALUES(?1, ?2, ?3)", {user_id, action, now_ms()});
}

// Signs in with a code or a password first. If the account checks devices and this one is new, the
// reply carries a challenge instead of a token, and auth_verify_device finishes the sign-in.
Reply Service::auth_login(const ApiRequest& req, const Caller&, const Params&) {
  Json body = parse_body(req.body);
  std::string type = str(body, "login_type");
  std::string account = str(body, "account");
  // A column name cannot be bound as a parameter, so the type is mapped to one of three fixed
  // names before it goes into the SQL text.
  const char* column = type == "id" ? "id" : type == "email" ? "email" : type == "phone" ? "phone" : nullptr;
  if (column == nullptr) throw HttpError(400, "不支持的登录方式");
  if (account.empty()) throw HttpError(400, "请输入账户");
  auto user =
      store_.row(fmt::format("SELECT id, password_hash, device_check, phone, email FROM users WHERE {} = ?1", column),
                 {account}, {"id", "password_hash", "device_check:i", "phone", "email"});
  if (body.contains("code") && !str(body, "code").empty()) {
    if (type != "phone") throw HttpError(400, "验证码登录只支持手机号");
    // The user is tested first, so an unknown account does not use up a code.
    if (!user || !take_code(account, "phone", str(body, "code"))) throw HttpError(400, "验证码错误或已过期");
  } else {
    std::string stored =
        user && (*user)["password_hash"].is_string() ? (*user)["password_hash"].get<std::string>() : "";
    // An unknown account and a wrong password get the same reply.
    if (!user || !check_password(str(body, "password"), stored)) throw HttpError(400, "账号或密码错误");
  }
  std::string uid = (*user)["id"];
  std::string hash = str(body, "machine_hash");
  // A request without a machine hash never counts as a known device.
  bool known = !hash.empty() &&
               store_.integer("SELECT COUNT(*) FROM devices WHERE user_id = ?1 AND machine_hash = ?2", {uid, hash}) > 0;
  if ((*user)["device_check"].get<std::int64_t>() != 0 && !known) {
    Json methods = Json::array();
    // The order matters: the first contact the user has is the default method, so phone goes
    // before email.
    for (const char* m : {"phone", "email"}) {
      if ((*user)[m].is_string() && !(*user)[m].get<std::string>().empty()) {
        std::string target = (*user)[m];
        methods.push_back({{"type", m}, {"target", target}, {"masked_target", mask(target)}});
      }
    }
    if (methods.empty()) throw HttpError(400, "账号没有可用的验证方式");
    std::string method = methods[0]["type"];
    std::string token = "ch_" + random_hex(16);
    // The table holds only the hash of the token; the client has the token itself and sends it
    // back. The device details are kept here for the second step, and the challenge starts with 3
    // tries.
    store_.exec(
        "INSERT INTO challenges(token_hash, user_id, method, tries_left, created_at, machine_hash, device_name, device_os) "
        "VALUES(?1, ?2, ?3, 3, ?4, ?5, ?6, ?7)",
        {ostrel::core::sha256_hex(token), uid, method, now_ms(), hash, str(body, "device_name"),
         str(body, "device_os")});
    new_code(methods[0]["target"], method);
    return json_reply(200, {{"requires_2fa", true},
                            {"challenge_token", token},
                            {"default_method", method},
                            {"available_methods", methods}});
  }
  record_device(uid, body);
  security_log(uid, "login");
  return json_reply(200, {{"token", issue_token(uid)}, {"user", user_json(uid)}});
}

// Trades a challenge token and a code for a sign-in token. The user comes from the stored
// challenge, not from the request.
Reply Service::auth_verify_device(const ApiRequest& req, const Caller&, const Params&) {
  Json body = parse_body(req.body);
  std::string hash = ostrel::core::sha256_hex(str(body, "challenge_token"));
  auto ch = store_.row(
      "SELECT user_id, method, tries_left, created_at, machine_hash, device_name, device_os FROM challenges "
      "WHERE token_hash = ?1",
      {hash}, {"user_id", "method", "tries_left:i", "created_at:i", "machine_hash", "device_name", "device_os"});
  // An unknown and an expired challenge get the same reply; the delete does nothing when there is
  // no row.
  if (!ch || (*ch)["created_at"].get<std::int64_t>() + challenge_ttl_.count() < now_ms()) {
    store_.exec("DELETE FROM challenges WHERE token_hash = ?1", {hash});
    throw HttpError(400, "验证超时，请重新登录");
  }
  std::string uid = (*ch)["user_id"];
  std::string method = str(body, "method").empty() ? (*ch)["method"].get<std::string>() : str(body, "method");
  // Has to come before the query below, which puts the method into the SQL text as a column name.
  if (method != "phone" && method != "email") throw HttpError(400, "不支持的验证方式");
  // A user without this contact gives an empty target, which take_code refuses.
  std::string target = store_.text(fmt::format("SELECT {} FROM users WHERE id = ?1", method), {uid}).value_or("");
  if (!take_code(target, method, str(body, "code"))) {
    // Starting from 3, the first two wrong codes leave 2 and 1; the third reaches 0 and deletes
    // the challenge, so the user must sign in again.
    std::int64_t left = (*ch)["tries_left"].get<std::int64_t>() - 1;
    if (left <= 0) {
      store_.exec("DELETE FROM challenges WHERE token_hash = ?1", {hash});
      throw HttpError(400, "验证码错误次数过多，本次验证已作废");
    }
    store_.exec("UPDATE challenges SET tries_left = ?2 WHERE token_hash = ?1", {hash, left});
    throw HttpError(400, fmt::format("验证码错误，剩余 {} 次", left));
  }
  // Deleted before a token is issued, so a challenge is good for one sign-in.
  store_.exec("DELETE FROM challenges WHERE token_hash = ?1", {hash});
  // Records the device that began the sign-in, under the names record_device expects, rather than
  // anything in this request.
  Json device = {{"machine_hash", (*ch)["machine_hash"]},
                 {"device_name", (*ch)["device_name"]},
                 {"device_os", (*ch)["device_os"]}};
  record_device(uid, device);
  security_log(uid, "login_new_device");
  return json_reply(200, {{"token", issue_token(uid)}, {"user", user_json(uid)}});
}

Reply Service::auth_register(const ApiRequest& req, const Caller&, const Params&) {
  Json body = parse_body(req.body);
  std::string phone = std::string(ostrel::core::trim(str(body, "phone")));
  std::string password = str(body, "password");
  std::string invite = upper(str(body, "invite_code"));
  if (!looks_like_phone(phone)) throw HttpError(400, "请输入正确的手机号");
  // size() counts bytes, so a character outside ASCII counts more than once.
  if (password.size() < 6 || password.size() > 20) throw HttpError(400, "密码长度需为6-20位");
  // Only 0 is refused. A negative count passes, and the update below leaves it alone, so such an
  // invite is not used up.
  if (store_.integer("SELECT uses_left FROM invites WHERE code = ?1", {invite}) == 0) {
    throw HttpError(400, "邀请码无效或已失效");
  }
  if (store_.integer("SELECT COUNT(*) FROM users WHERE phone = ?1", {phone}) > 0)
    throw HttpError(409, "该手机号已注册");
  // Comes last of the checks because success spends the code; a bad invite or a taken phone leaves
  // it usable.
  if (!take_code(phone, "phone", str(body, "code"))) throw HttpError(400, "验证码错误或已过期");
  store_.exec("UPDATE invites SET uses_left = uses_left - 1 WHERE code = ?1 AND uses_left > 0", {invite});
  std::string uid = new_user_id();
  // The starting name is built from the last four digits: a phone ending in 5678 gives 用户5678. The
  // phone check above guarantees enough digits.
  store_.exec("INSERT INTO users(id, username, phone, password_hash, created_at) VALUES(?1, ?2, ?3, ?4, ?5)",
              {uid, "用户" + phone.substr(phone.size() - 4), phone, hash_password(password), now_ms()});
  record_device(uid, body);
  security_log(uid, "register");
  return json_reply(200, {{"token", issue_token(uid)}, {"user", user_json(uid)}});
}

Reply Service::auth_phone_check(const ApiRequest& req, const Caller&, const Params&) {
  bool registered = store_.integer("SELECT COUNT(*) FROM users WHERE phone = ?1", {req.param("phone")}) > 0;
  return json_reply(200, {{"registered", registered}});
}

Reply Service::auth_invite_validate(const ApiRequest& req, const Caller&, const Params&) {
  // Uses the same upper-casing and the same test against 0 as registration, but takes no use from
  // the invite.
  bool valid = store_.integer("SELECT uses_left FROM invites WHERE code = ?1", {upper(req.param("code"))}) != 0;
  return json_reply(200, {{"valid", valid}, {"message", valid ? "邀请码有效" : "邀请码无效或已失效"}});
}

Reply Service::auth_send_code(const ApiRequest& req, const Caller&, const Params&) {
  Json body = parse_body(req.body);
  std::string target = str(body, "target");
  std::string type = str(body, "verification_type").empty() ? "phone" : str(body, "verification_type");
  // A type other than phone or email ends in the final true and is refused, with the phone
  // message.
  if (type == "phone" ? !looks_like_phone(target) : type == "email" ? !looks_like_email(target) : true) {
    throw HttpError(400, type == "email" ? "请输入正确的邮箱地址" : "请输入正确的手机号");
  }
  // The type is stored as the code's purpose, so take_code has to be asked with the same word
  // later.
  new_code(target, type);
  return json_reply(200, {{"success", true}, {"message", "验证码已发送"}});
}

}  // namespace pindle
