#include "global/error.hpp"

namespace global {

namespace {
const std::string kEmpty;
}

Error Error::New(std::string text) {
  auto node = std::make_shared<internal::ErrorNode>();
  node->text = std::move(text);
  Error e;
  e.node_ = std::move(node);
  return e;
}

Error Error::Wrap(Error cause, std::string_view prefix) {
  if (!cause) return New(std::string(prefix));
  std::string text;
  if (prefix.empty()) {
    text = cause.Text();
  } else {
    text.reserve(prefix.size() + 2 + cause.Text().size());
    text.append(prefix).append(": ").append(cause.Text());
  }
  return WithCause(std::move(text), std::move(cause));
}

Error Error::WithCause(std::string text, Error cause) {
  auto node = std::make_shared<internal::ErrorNode>();
  node->text = std::move(text);
  node->cause = std::move(cause.node_);
  Error e;
  e.node_ = std::move(node);
  return e;
}

Error Error::WithCauses(std::string text, std::vector<Error> causes) {
  std::erase_if(causes, [](const Error& e) { return !e; });
  if (causes.empty()) return New(std::move(text));
  auto node = std::make_shared<internal::ErrorNode>();
  node->text = std::move(text);
  node->cause = std::move(causes.front().node_);
  for (std::size_t i = 1; i < causes.size(); ++i) node->more.push_back(std::move(causes[i].node_));
  Error e;
  e.node_ = std::move(node);
  return e;
}

const std::string& Error::Text() const { return node_ ? node_->text : kEmpty; }

Error Error::Unwrap() const {
  Error e;
  if (node_) e.node_ = node_->cause;
  return e;
}

namespace {
bool Reaches(const internal::ErrorNode* n, const internal::ErrorNode* target) {
  for (; n != nullptr; n = n->cause.get()) {
    if (n == target) return true;
    for (const auto& other : n->more) {
      if (Reaches(other.get(), target)) return true;
    }
  }
  return false;
}
}  // namespace

bool Error::Is(const Error& target) const {
  if (!target.node_) return !node_;
  return Reaches(node_.get(), target.node_.get());
}

namespace errs {
const Error kNotFound = Error::New("record not found");
const Error kTimeout = Error::New("timeout");
const Error kCanceled = Error::New("context canceled");
const Error kDeadline = Error::New("context deadline exceeded");
const Error kRateLimited = Error::New("rate limited");
const Error kClosed = Error::New("closed");
}  // namespace errs

}  // namespace global
