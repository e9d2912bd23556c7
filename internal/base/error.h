// Error values shared by every package: a sentence for the person, an optional
// cause (wrapping), a kind (failure or refusal) and, for sentinel errors, an
// identity that survives wrapping. Failures never cross a package boundary as
// exceptions.
//
// Example:
//   inline const Error ErrGone = Error::Sentinel("it's gone");
//   Result<int> Parse(std::string_view s) {
//     if (s.empty()) return Fail(Error::Refusal("nothing to read"));
//     ...
//   }
//   Status Load() {
//     auto n = Parse(text);
//     if (!n) return Fail(Wrap(n.error(), "load config"));  // "load config: nothing to read"
//     if (Is(err, ErrGone)) ...                              // identity survives wrapping
//     return Ok();
//   }
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvl {

enum class ErrKind { Failure, Refusal };

class Error {
 public:
  // An empty error; only there so that containers and std::expected can hold
  // one. Its text is "error".
  Error();

  // A plain error with the given sentence.
  static Error New(std::string text, ErrKind kind = ErrKind::Failure);
  // A refusal (bad input, missing rights, busy) with the given sentence.
  static Error Refusal(std::string text) { return New(std::move(text), ErrKind::Refusal); }
  // A sentinel: compare with Is. Create once and keep (usually an inline
  // global); copies share the identity.
  static Error Sentinel(std::string text, ErrKind kind = ErrKind::Failure);
  // An error with its own full text that still answers as `cause`; the text
  // usually contains the cause's text (formats such as "%s is %w").
  static Error Wrapping(std::string text, const Error& cause);
  // Several failures of one operation, joined with "; ". Each stays reachable.
  static Error Join(const std::vector<Error>& errs);
  // The system's error for errno `code`, worded in lower case
  // ("no such file or directory").
  static Error Errno(int code);
  // A path error: "<op> <path>: <cause>".
  static Error Path(std::string op, std::string path, const Error& cause);
  static Error Path(std::string op, std::string path, int code) {
    return Path(std::move(op), std::move(path), Errno(code));
  }

  const std::string& Text() const;
  ErrKind Kind() const;
  // The errno behind this error or any error it wraps; 0 when none.
  int Code() const;

  // Identity of this error: the same for all its copies.
  const void* Identity() const { return node_.get(); }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
  friend bool Is(const Error& err, const Error& target);
  friend bool IsRefusal(const Error& err);
  friend const Error* FindPath(const Error& err);
  friend int ErrnoOf(const Error& err);
  friend const Error* Unwrap(const Error& err);
  friend std::string_view PathOp(const Error& err);
  friend std::string_view PathName(const Error& err);
};

// "<prefix>: <cause>", answering as `cause`.
Error Wrap(const Error& cause, std::string_view prefix);

// True when `err` is `target` or wraps it, at any depth.
bool Is(const Error& err, const Error& target);
// True when `err` or anything it wraps was made as a refusal.
bool IsRefusal(const Error& err);
// The first errno found through the wrapping chain, 0 when none.
int ErrnoOf(const Error& err);
inline bool IsErrno(const Error& err, int code) { return ErrnoOf(err) == code; }
inline bool IsNotExist(const Error& err) { return IsErrno(err, 2 /* ENOENT */); }
// The direct cause, or nullptr.
const Error* Unwrap(const Error& err);
// The first path error in the chain, or nullptr; its op and path.
const Error* FindPath(const Error& err);
std::string_view PathOp(const Error& err);
std::string_view PathName(const Error& err);

// A value or the failure that kept it from being made. [[nodiscard]]: a
// dropped failure does not compile; where a caller really means to go on
// regardless, it says so with (void).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
// Success or the failure; see Result.
using Status = Result<void>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error::New(std::move(text))); }

// The error of a Status, or nullptr when it succeeded.
inline const Error* ErrOf(const Status& s) { return s ? nullptr : &s.error(); }

}  // namespace qvl
