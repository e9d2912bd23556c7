/*
 * Builds error values as nodes that are filled once and then shared read-only, so copying an Error
 * keeps its identity. Wrapping, Join and Path store copies of their causes in the new node, which
 * makes a tree. Is, IsRefusal, ErrnoOf and FindPath walk it depth first, a node before its causes
 * and the causes in order, so the first match on that path wins.
 */
#include "base/error.h"

#include <cstring>

namespace qvl {

struct Error::Node {
  std::string text;
  ErrKind kind = ErrKind::Failure;
  int code = 0;             // errno, for system errors
  std::string op, path;     // for path errors
  bool is_path = false;
  std::vector<Error> causes;
};

// Makes a fresh node each time, so two default errors are not the same to Is.
Error::Error() {
  auto n = std::make_shared<Node>();
  n->text = "error";
  node_ = std::move(n);
}

Error Error::New(std::string text, ErrKind kind) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->kind = kind;
  return Error(std::move(n));
}

Error Error::Sentinel(std::string text, ErrKind kind) { return New(std::move(text), kind); }

Error Error::Wrapping(std::string text, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->kind = cause.Kind();
  n->causes.push_back(cause);
  return Error(std::move(n));
}

// One refusal among the errors makes the whole a refusal; an empty list gives an empty text and a
// plain failure.
Error Error::Join(const std::vector<Error>& errs) {
  auto n = std::make_shared<Node>();
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) n->text += "; ";
    n->text += errs[i].Text();
    if (errs[i].Kind() == ErrKind::Refusal) n->kind = ErrKind::Refusal;
  }
  n->causes = errs;
  return Error(std::move(n));
}

Error Error::Errno(int code) {
  char buf[256];
  // The GNU form of strerror_r returns the text and may leave buf untouched, so only s is read.
  const char* s = strerror_r(code, buf, sizeof buf);
  std::string text = s ? s : "unknown error";
  // The system's words start with a capital; ours start in lower case, as the
  // sentences they are wrapped into do.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->code = code;
  return Error(std::move(n));
}

Error Error::Path(std::string op, std::string path, const Error& cause) {
  auto n = std::make_shared<Node>();
  // Must come before the moves below, which empty op and path.
  n->text = op + " " + path + ": " + cause.Text();
  n->op = std::move(op);
  n->path = std::move(path);
  n->is_path = true;
  n->kind = cause.Kind();
  n->causes.push_back(cause);
  return Error(std::move(n));
}

const std::string& Error::Text() const { return node_->text; }
ErrKind Error::Kind() const { return node_->kind; }
int Error::Code() const { return ErrnoOf(*this); }

Error Wrap(const Error& cause, std::string_view prefix) {
  std::string text(prefix);
  text += ": ";
  text += cause.Text();
  return Error::Wrapping(std::move(text), cause);
}

const Error* Unwrap(const Error& err) {
  return err.node_->causes.empty() ? nullptr : &err.node_->causes.front();
}

bool Is(const Error& err, const Error& target) {
  // Compares nodes, not words: two errors made separately with the same text do not match.
  if (err.node_ == target.node_) return true;
  for (const Error& c : err.node_->causes)
    if (Is(c, target)) return true;
  return false;
}

bool IsRefusal(const Error& err) {
  if (err.node_->kind == ErrKind::Refusal) return true;
  for (const Error& c : err.node_->causes)
    if (IsRefusal(c)) return true;
  return false;
}

int ErrnoOf(const Error& err) {
  // Zero means no code here, so the search goes on; joined errors with codes 13 and 2 answer 13.
  if (err.node_->code) return err.node_->code;
  for (const Error& c : err.node_->causes)
    if (int code = ErrnoOf(c)) return code;
  return 0;
}

// The result is err itself or lies in a node it keeps alive, so it must not outlive err.
const Error* FindPath(const Error& err) {
  if (err.node_->is_path) return &err;
  for (const Error& c : err.node_->causes)
    if (const Error* p = FindPath(c)) return p;
  return nullptr;
}

std::string_view PathOp(const Error& err) {
  const Error* p = FindPath(err);
  return p ? std::string_view(p->node_->op) : std::string_view();
}

std::string_view PathName(const Error& err) {
  const Error* p = FindPath(err);
  return p ? std::string_view(p->node_->path) : std::string_view();
}

}  // namespace qvl
