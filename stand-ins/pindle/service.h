#pragma once
// The companion service's state and every handler, as functions of a parsed request. The
// server owns the sockets and runs everything on one thread, so nothing here takes a lock.
#include "store.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pindle {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct ApiRequest {
  std::string method;
  std::string path;                            // percent-encoded, without the query
  std::map<std::string, std::string> query;    // decoded
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  std::string param(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  }
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  bool hold = false;                            // never answer; the connection stays open until the client gives up
  bool echo_after = false;                      // run `deferred` once the answer is written instead of before
  bool drop_sockets = false;                    // close every live socket around the answer
  std::vector<std::function<void()>> deferred;  // broadcasts of the change the request made
};

Reply json_reply(int status, const Json& body);
Reply message_reply(int status, const std::string& message);

// One live-sync socket as the service sees it.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void send_text(const std::string& text) = 0;
  virtual void close() = 0;
  virtual bool busy() const { return false; }  // frames still being written
  std::string user_id;                         // empty until a register frame names one
  std::string machine_hash;
};

struct Fault {
  std::string method;  // "*" for any
  std::string path;    // exact, or a prefix ending in "*"
  int status = 0;
  std::optional<Json> body;
  bool hold = false;
  bool non_json = false;
  bool drop_sockets = false;
  std::string replace_id;  // a message POST stores this id instead of the client's
  std::string echo;        // "before" or "after" the answer
  int times = -1;          // -1: until cleared
};

struct Options {
  fs::path state_dir;
  std::vector<std::string> allowed_origins;
  bool control = false;
  std::string base_url;  // http://127.0.0.1:<port>, set once listening
};

class Service {
 public:
  explicit Service(Options options);
  // Opens (creating) the state; a seed file is loaded only into an empty state.
  void open(const std::optional<fs::path>& seed);
  void set_base_url(std::string url) { opts_.base_url = std::move(url); }
  const Options& options() const { return opts_; }

  Reply handle(const ApiRequest& req);
  // CORS: the origin a request carries is allowed (or it carries none).
  bool origin_allowed(const std::string& origin) const;
  void add_cors(const ApiRequest& req, Reply& reply) const;

  // Live sync.
  void socket_opened(const std::shared_ptr<Peer>& peer);  // the upgrade's Origin is checked before
  void socket_closed(const std::shared_ptr<Peer>& peer);
  void socket_frame(const std::shared_ptr<Peer>& peer, const std::string& text);
  void drop_all_sockets();
  bool sockets_busy() const;
  // The order in which frames and answers left, for the control log.
  void note_sent(const std::string& what, const std::string& id);

  Store& store() { return store_; }

  struct Route;

 private:
  struct Caller {
    std::string user_id;
    std::string token_hash;
  };
  using Params = std::vector<std::string>;
  using Handler = Reply (Service::*)(const ApiRequest&, const Caller&, const Params&);

  Reply dispatch(const ApiRequest& req);
  std::optional<Caller> authenticate(const ApiRequest& req);
  const Fault* match_fault(const ApiRequest& req);
  void log_request(const ApiRequest& req, const std::string& user, int status);
  void apply_seed(const Json& seed);

  // Shared rules.
  bool is_own_bot(const std::string& user_id, const std::string& bot_id);
  bool in_channel(const std::string& channel_id, const std::string& user_id);
  bool bot_in_channel(const std::string& channel_id, const std::string& bot_id);
  std::optional<std::string> refused_word(const std::string& content);
  std::string display_name(const std::string& id, const std::string& type);
  std::set<std::string> audience(const std::string& channel_id);
  void send_to_users(const std::set<std::string>& users, const Json& frame);
  void broadcast_later(Reply& reply, const std::set<std::string>& users, Json frame);

  struct NewMessage {
    std::string channel_id;
    std::string id;  // wanted id; kept when it has the client form and is unused
    std::string sender_id;
    std::string sender_type;  // "user", "bot" or "system"
    std::string sender_name;
    std::string content;
    std::string quoted_id;
    Json mentioned_ids = Json::array();
    Json mentions = nullptr;
  };
  struct StoredMessage {
    std::string id;
    std::int64_t timestamp = 0;
    std::int64_t sender_xp = 0;
    std::int64_t sender_level = 1;
    Json frame;
  };
  // Stores a message and queues its chat frame (and any scripted answer) on `reply`.
  StoredMessage post_message(NewMessage m, Reply& reply, const Fault* fault);
  void scripted_answer(const std::string& channel_id, const std::string& content, Reply& reply);

  std::string new_user_id();
  std::string new_bot_id();
  std::string new_channel_id();
  std::string new_message_id();
  std::string new_code(const std::string& target, const std::string& purpose);
  std::string issue_token(const std::string& user_id);
  Json user_json(const std::string& user_id);
  Json dm_entry(const std::string& channel_id, const std::string& viewer);
  std::string ensure_dm(const std::string& a, const std::string& b);
  Json bot_json(const Json& row);
  Json message_json(const Json& row);
  std::int64_t unread_count(const std::string& channel_id, const std::string& user_id);
  std::string object_url(const std::string& name) const;

  // Handlers (grouped by file: auth.cpp, chat.cpp, bots.cpp, people.cpp, control.cpp).
#define PINDLE_HANDLER(name) Reply name(const ApiRequest&, const Caller&, const Params&)
  PINDLE_HANDLER(auth_login);
  PINDLE_HANDLER(auth_verify_device);
  PINDLE_HANDLER(auth_register);
  PINDLE_HANDLER(auth_phone_check);
  PINDLE_HANDLER(auth_invite_validate);
  PINDLE_HANDLER(auth_send_code);

  PINDLE_HANDLER(user_xp);
  PINDLE_HANDLER(user_profile_get);
  PINDLE_HANDLER(user_profile_put);
  PINDLE_HANDLER(user_avatar_put);
  PINDLE_HANDLER(user_account_get);
  PINDLE_HANDLER(user_account_delete);
  PINDLE_HANDLER(user_security_status);
  PINDLE_HANDLER(user_security_logs);
  PINDLE_HANDLER(user_devices);
  PINDLE_HANDLER(user_device_delete);
  PINDLE_HANDLER(user_sessions_post);
  PINDLE_HANDLER(user_contact);
  PINDLE_HANDLER(user_phone_put);
  PINDLE_HANDLER(user_email_put);
  PINDLE_HANDLER(user_reset_code);
  PINDLE_HANDLER(user_password_put);
  PINDLE_HANDLER(users_search);
  PINDLE_HANDLER(upload_avatar);
  PINDLE_HANDLER(upload_file);
  PINDLE_HANDLER(upload_team_avatars);
  PINDLE_HANDLER(oss_presign);
  PINDLE_HANDLER(oss_put);
  PINDLE_HANDLER(object_get);

  PINDLE_HANDLER(presence_heartbeat);
  PINDLE_HANDLER(presence_batch);
  PINDLE_HANDLER(bot_sync);
  PINDLE_HANDLER(bot_offline);

  PINDLE_HANDLER(guilds_of_user);
  PINDLE_HANDLER(communities_list);
  PINDLE_HANDLER(community_create);
  PINDLE_HANDLER(community_update);
  PINDLE_HANDLER(community_delete);
  PINDLE_HANDLER(community_member_delete);
  PINDLE_HANDLER(communities_reorder);
  PINDLE_HANDLER(community_members);
  PINDLE_HANDLER(community_invite);
  PINDLE_HANDLER(community_bots_add);
  PINDLE_HANDLER(community_member_permission);
  PINDLE_HANDLER(community_member_group);
  PINDLE_HANDLER(identity_groups_list);
  PINDLE_HANDLER(identity_group_create);
  PINDLE_HANDLER(identity_group_update);
  PINDLE_HANDLER(identity_group_delete);
  PINDLE_HANDLER(identity_groups_reorder);
  PINDLE_HANDLER(categories_list);
  PINDLE_HANDLER(category_create);
  PINDLE_HANDLER(category_update);
  PINDLE_HANDLER(category_delete);
  PINDLE_HANDLER(channels_list);

  PINDLE_HANDLER(channel_create);
  PINDLE_HANDLER(channel_update);
  PINDLE_HANDLER(channel_delete);
  PINDLE_HANDLER(channel_members_get);
  PINDLE_HANDLER(channel_members_add);
  PINDLE_HANDLER(channel_members_check);
  PINDLE_HANDLER(channel_member_delete);
  PINDLE_HANDLER(message_post);
  PINDLE_HANDLER(messages_get);
  PINDLE_HANDLER(messages_clear);
  PINDLE_HANDLER(message_delete);
  PINDLE_HANDLER(message_pin);
  PINDLE_HANDLER(messages_sync);
  PINDLE_HANDLER(channel_read_status);
  PINDLE_HANDLER(unread_batch);
  PINDLE_HANDLER(channel_export);

  PINDLE_HANDLER(friends_list);
  PINDLE_HANDLER(friend_delete);
  PINDLE_HANDLER(friend_delete_by_token);
  PINDLE_HANDLER(friend_dm);
  PINDLE_HANDLER(friend_request_post);
  PINDLE_HANDLER(friend_request_cancel);
  PINDLE_HANDLER(friend_request_accept);
  PINDLE_HANDLER(friend_request_reject);
  PINDLE_HANDLER(blocked_add);
  PINDLE_HANDLER(blocked_remove);
  PINDLE_HANDLER(blocked_list);
  PINDLE_HANDLER(staff_list);

  PINDLE_HANDLER(notifications_list);
  PINDLE_HANDLER(notification_delete);
  PINDLE_HANDLER(notifications_clear);

  PINDLE_HANDLER(dm_list);
  PINDLE_HANDLER(dm_create);
  PINDLE_HANDLER(dm_find_or_create);
  PINDLE_HANDLER(dm_members);
  PINDLE_HANDLER(groups_list);
  PINDLE_HANDLER(group_rename);
  PINDLE_HANDLER(group_leave);
  PINDLE_HANDLER(group_dissolve);

  PINDLE_HANDLER(bots_list);
  PINDLE_HANDLER(bot_create);
  PINDLE_HANDLER(bot_update);
  PINDLE_HANDLER(bot_token_reset);
  PINDLE_HANDLER(bot_delete);
  PINDLE_HANDLER(bot_message);
  PINDLE_HANDLER(system_message);
  PINDLE_HANDLER(agents_list);
  PINDLE_HANDLER(agents_bind);
  PINDLE_HANDLER(agents_unbind);
  PINDLE_HANDLER(agents_batch_bindings);
  PINDLE_HANDLER(agents_of_bot);

  PINDLE_HANDLER(catalogue_templates);
  PINDLE_HANDLER(catalogue_template_categories);
  PINDLE_HANDLER(catalogue_supervisor_categories);
  PINDLE_HANDLER(catalogue_supervisor_package);
  PINDLE_HANDLER(catalogue_knowledge_categories);
  PINDLE_HANDLER(catalogue_knowledge_docs);
  PINDLE_HANDLER(mp_accounts_list);
  PINDLE_HANDLER(mp_account_create);
  PINDLE_HANDLER(mp_account_delete);
  PINDLE_HANDLER(catalogue_providers);
  PINDLE_HANDLER(catalogue_version);
  PINDLE_HANDLER(package_download);

  PINDLE_HANDLER(control_reset);
  PINDLE_HANDLER(control_post);
  PINDLE_HANDLER(control_push);
  PINDLE_HANDLER(control_faults_set);
  PINDLE_HANDLER(control_faults_clear);
  PINDLE_HANDLER(control_log);
  PINDLE_HANDLER(control_codes);
  PINDLE_HANDLER(control_rows);
  PINDLE_HANDLER(control_settings);
  PINDLE_HANDLER(control_peers);
#undef PINDLE_HANDLER

  static const std::vector<Route>& routes();

  bool take_code(const std::string& target, const std::string& purpose, const std::string& code);
  void record_device(const std::string& user_id, const Json& body);
  void security_log(const std::string& user_id, const std::string& action);

  Options opts_;
  Store store_;
  const Fault* current_fault_ = nullptr;  // the fault of the request being handled
  std::set<std::shared_ptr<Peer>> peers_;
  std::vector<Fault> faults_;
  Json request_log_ = Json::array();
  Json socket_log_ = Json::array();
  Json order_log_ = Json::array();
  // Settings a test may change through the control interface.
  std::chrono::milliseconds challenge_ttl_{180'000};
  std::string agents_list_shape_ = "devices";
  std::set<std::string> refuse_bind_devices_;
};

}  // namespace pindle
