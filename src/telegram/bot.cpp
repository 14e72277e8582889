#include "telegram/bot.hpp"

#include <cctype>
#include <mutex>
#include <utility>

#include "global/format.hpp"
#include "telegram/internal/log.hpp"

namespace telegram {

namespace {

using json::StringOr;
using json::ValueOr;

const json::Value* Member(const json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return nullptr;
  return &*it;
}

User UserOf(const json::Value& v) {
  return {.ID = ValueOr<std::int64_t>(v, "id", 0),
          .Username = StringOr(v, "username"),
          .FirstName = StringOr(v, "first_name"),
          .LastName = StringOr(v, "last_name")};
}

Chat ChatOf(const json::Value& v) {
  return {.ID = ValueOr<std::int64_t>(v, "id", 0),
          .Type = StringOr(v, "type"),
          .Title = StringOr(v, "title"),
          .Username = StringOr(v, "username")};
}

Message MessageOf(const json::Value& m) {
  Message out;
  out.ID = ValueOr<std::int64_t>(m, "message_id", 0);
  out.Date = ValueOr<std::int64_t>(m, "date", 0);
  if (const auto* from = Member(m, "from")) out.From = UserOf(*from);
  if (const auto* chat = Member(m, "chat")) out.In = ChatOf(*chat);
  if (auto t = m.find("text"); t != m.end() && t->is_string()) out.Text = t->get<std::string>();
  if (auto es = m.find("entities"); es != m.end() && es->is_array()) {
    for (const auto& e : *es) {
      if (!e.is_object()) continue;
      Entity ent{.Type = StringOr(e, "type"),
                 .Offset = ValueOr<std::int64_t>(e, "offset", 0),
                 .Length = ValueOr<std::int64_t>(e, "length", 0)};
      if (const auto* u = Member(e, "user")) ent.Who = UserOf(*u);
      out.Entities.push_back(std::move(ent));
    }
  }
  out.MigrateToChatID = ValueOr<std::int64_t>(m, "migrate_to_chat_id", 0);
  return out;
}

// Length in UTF-16 code units of the UTF-8 sequence led by `lead`.
int Utf16Units(unsigned char lead) { return lead >= 0xF0 ? 2 : 1; }
int Utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;  // a stray continuation byte counts as one character
}

// The command word of a text ("/help@Bot args" -> "help", "Bot").
void CommandWord(std::string_view text, std::string& command, std::string& addressee) {
  const auto end = text.find_first_of(" \t\n");
  std::string_view word = text.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  const auto at = word.find('@');
  command = std::string(word.substr(0, at));
  addressee = at == std::string_view::npos ? std::string() : std::string(word.substr(at + 1));
}

bool SameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

Update ParseUpdate(const json::Value& u) {
  Update out;
  out.ID = ValueOr<std::int64_t>(u, "update_id", 0);
  if (const auto* m = Member(u, "message")) out.Msg = MessageOf(*m);
  if (const auto* c = Member(u, "callback_query")) {
    CallbackQuery q{.ID = StringOr(*c, "id"), .Data = StringOr(*c, "data")};
    if (const auto* from = Member(*c, "from")) q.From = UserOf(*from);
    if (const auto* m = Member(*c, "message")) q.Carrier = MessageOf(*m);
    out.Callback = std::move(q);
  }
  if (const auto* mc = Member(u, "my_chat_member")) {
    MemberChange ch;
    if (const auto* chat = Member(*mc, "chat")) ch.In = ChatOf(*chat);
    if (const auto* from = Member(*mc, "from")) ch.From = UserOf(*from);
    if (const auto* nm = Member(*mc, "new_chat_member")) ch.NewStatus = StringOr(*nm, "status");
    out.MyChatMember = std::move(ch);
  }
  return out;
}

std::string EntityText(std::string_view text, const Entity& e) {
  if (e.Offset < 0 || e.Length <= 0) return {};
  std::int64_t unit = 0;
  std::size_t i = 0;
  std::size_t start = std::string::npos;
  while (i < text.size()) {
    if (unit >= e.Offset && start == std::string::npos) start = i;
    if (unit >= e.Offset + e.Length) break;
    const auto lead = static_cast<unsigned char>(text[i]);
    unit += Utf16Units(lead);
    i += static_cast<std::size_t>(Utf8Length(lead));
  }
  if (start == std::string::npos) return {};
  if (i > text.size()) i = text.size();
  return std::string(text.substr(start, i - start));
}

// ---------------------------------------------------------------- Context

Context::Context(std::shared_ptr<const Client> client, Update update)
    : client_(std::move(client)), update_(std::move(update)) {}

const Message* Context::Msg() const {
  if (update_.Msg) return &*update_.Msg;
  if (update_.Callback && update_.Callback->Carrier) return &*update_.Callback->Carrier;
  return nullptr;
}

const Chat* ChatOf(const Update& u) {
  if (u.Msg) return &u.Msg->In;
  if (u.Callback && u.Callback->Carrier) return &u.Callback->Carrier->In;
  if (u.MyChatMember) return &u.MyChatMember->In;
  return nullptr;
}

const Chat* Context::ChatOf() const { return telegram::ChatOf(update_); }

const User* Context::Sender() const {
  if (update_.Callback) return &update_.Callback->From;
  if (update_.Msg && update_.Msg->From) return &*update_.Msg->From;
  if (update_.MyChatMember) return &update_.MyChatMember->From;
  return nullptr;
}

global::Error Context::Reply(std::string_view text, SendOptions options) const {
  const auto* chat = ChatOf();
  if (chat == nullptr) return global::Error::New("telegram: reply: the update has no chat");
  if (update_.Msg) options.reply_to = update_.Msg->ID;
  auto r = client_->SendMessage(chat->ID, text, options);
  return r.ok() ? global::Error{} : r.error();
}

global::Error Context::Send(std::string_view text, SendOptions options) const {
  const auto* chat = ChatOf();
  if (chat == nullptr) return global::Error::New("telegram: send: the update has no chat");
  auto r = client_->SendMessage(chat->ID, text, options);
  return r.ok() ? global::Error{} : r.error();
}

global::Error Context::Edit(std::string_view text, SendOptions options) const {
  if (!update_.Callback || !update_.Callback->Carrier) {
    return global::Error::New("telegram: edit: the update carries no message to edit");
  }
  const auto& m = *update_.Callback->Carrier;
  return client_->EditMessageText(m.In.ID, m.ID, text, options);
}

global::Error Context::Respond(std::string_view text) const {
  if (!update_.Callback) return global::Error::New("telegram: respond: the update is no callback query");
  return client_->AnswerCallbackQuery(update_.Callback->ID, text);
}

// ---------------------------------------------------------------- Bot

Bot::Bot(std::shared_ptr<Client> client, Options options) : client_(std::move(client)), options_(std::move(options)) {}

void Bot::Handle(const std::string& endpoint, Handler handler) {
  std::unique_lock lock(mu_);
  routes_[endpoint] = std::move(handler);
}

void Bot::Use(Middleware middleware) {
  std::unique_lock lock(mu_);
  middleware_ = std::move(middleware);
}

bool Bot::HasRoute(const std::string& endpoint) const {
  std::shared_lock lock(mu_);
  return routes_.contains(endpoint);
}

std::optional<Handler> Bot::Pick(const Update& u) const {
  std::shared_lock lock(mu_);
  auto find = [&](std::string_view name) -> std::optional<Handler> {
    auto it = routes_.find(std::string(name));
    if (it == routes_.end()) return std::nullopt;
    return it->second;
  };
  if (u.Callback) return find(kOnCallback);
  if (u.MyChatMember) return find(kOnMyChatMember);
  if (!u.Msg) return std::nullopt;
  if (u.Msg->MigrateToChatID != 0) return find(kOnMigration);
  if (!u.Msg->Text) return std::nullopt;
  const std::string& text = *u.Msg->Text;
  if (text.starts_with("/")) {
    std::string command, addressee;
    CommandWord(text, command, addressee);
    // A command for another bot of the group is nobody's business here.
    if (!addressee.empty() && !SameFold(addressee, client_->Username())) return std::nullopt;
    if (auto h = find("/" + command)) return h;
  }
  return find(kOnText);
}

void Bot::Route(const json::Value& raw) {
  Update u = ParseUpdate(raw);
  Middleware mw;
  {
    std::shared_lock lock(mu_);
    mw = middleware_;
  }
  if (mw && !mw(u)) return;
  auto handler = Pick(u);
  if (!handler) return;
  const Chat* chat = ChatOf(u);
  const std::int64_t chat_id = chat != nullptr ? chat->ID : 0;
  auto call = [client = std::shared_ptr<const Client>(client_), handler = std::move(*handler), u = std::move(u),
               label = options_.label]() mutable {
    Context ctx(client, std::move(u));
    if (auto err = handler(ctx); err) Log().Errorf("telegram bot %s: %v", label, err);
  };
  if (options_.runner) {
    options_.runner(chat_id, std::move(call));
  } else {
    call();
  }
}

void Bot::Run(std::stop_token stop) {
  client_->Poll(stop, options_.allowed_updates, [this](const json::Value& u) { Route(u); }, options_.label);
}

}  // namespace telegram
