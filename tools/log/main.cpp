// log for this system: the `stream` command of the macOS unified log, as far
// as QVL uses it.
//
//   log stream [--style ndjson] [--level default|info|debug] [--predicate P]
//
// This machine has no unified log and no Finder, so there is nothing live to
// stream. The stream replays recorded lines instead: from the file or FIFO
// named by the environment variable QVL_LOG_STREAM, one JSON object a line in
// the layout of the ndjson style. A FIFO is read again each time a writer
// has closed it, so a test can feed events while the stream runs; a regular
// file is replayed once. Either way the stream then stays open, as the real
// one does, until it is killed or its reader is gone (it then ends by
// SIGPIPE, as the real one does at its next line). Without the variable it
// streams nothing.
//
// Each JSON object is shown when its messageType passes --level (Info needs
// info or debug, Debug needs debug) and it satisfies the predicate.
// Predicates are comparisons joined by AND: a key (process, the base name of
// processImagePath, or any key of the object), one of ==, !=, BEGINSWITH,
// ENDSWITH, CONTAINS, and a quoted text or a whole number. Lines that are not
// JSON objects are passed on as they are: the recording is the stream.
//
// Exit status: 64 for bad arguments or an invalid predicate, 1 when the
// source can't be opened.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

constexpr int kUsageError = 64;

int Usage(const std::string& why) {
  std::fprintf(stderr, "log: %s\nusage: log stream [--style ndjson] [--level default|info|debug] [--predicate P]\n",
               why.c_str());
  return kUsageError;
}

enum class Cmp { Eq, Ne, Begins, Ends, Contains };

struct Term {
  std::string key;
  Cmp cmp;
  std::string value;
};

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A small reader of the predicate language: comparisons joined by AND.
class PredicateParser {
 public:
  explicit PredicateParser(std::string_view text) : s_(text) {}

  std::optional<std::vector<Term>> Parse(std::string& why) {
    std::vector<Term> terms;
    while (true) {
      Term t;
      if (!Key(t.key)) return Fail(why, "a key was expected");
      if (!Operator(t.cmp)) return Fail(why, "an operator was expected after " + t.key);
      if (!Value(t.value)) return Fail(why, "a value was expected after the operator");
      terms.push_back(std::move(t));
      Blanks();
      if (i_ == s_.size()) return terms;
      if (!Word("AND") && !Symbol("&&")) return Fail(why, "AND was expected");
    }
  }

 private:
  static std::nullopt_t Fail(std::string& why, std::string text) {
    why = std::move(text);
    return std::nullopt;
  }
  void Blanks() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  bool Key(std::string& out) {
    Blanks();
    const size_t start = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
    out = std::string(s_.substr(start, i_ - start));
    return !out.empty() && !std::isdigit(static_cast<unsigned char>(out[0]));
  }
  bool Symbol(std::string_view sym) {
    Blanks();
    if (s_.substr(i_).starts_with(sym)) {
      i_ += sym.size();
      return true;
    }
    return false;
  }
  bool Word(std::string_view word) {
    Blanks();
    const size_t start = i_;
    while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) ++i_;
    if (Upper(s_.substr(start, i_ - start)) == word) return true;
    i_ = start;
    return false;
  }
  bool Operator(Cmp& out) {
    static const std::pair<std::string_view, Cmp> symbols[] = {{"==", Cmp::Eq}, {"!=", Cmp::Ne}, {"=", Cmp::Eq}};
    static const std::pair<std::string_view, Cmp> words[] = {
        {"BEGINSWITH", Cmp::Begins}, {"ENDSWITH", Cmp::Ends}, {"CONTAINS", Cmp::Contains}};
    for (const auto& [sym, cmp] : symbols)
      if (Symbol(sym)) {
        out = cmp;
        return true;
      }
    for (const auto& [word, cmp] : words)
      if (Word(word)) {
        out = cmp;
        return true;
      }
    return false;
  }
  bool Value(std::string& out) {
    Blanks();
    if (i_ >= s_.size()) return false;
    const char quote = s_[i_];
    if (quote != '"' && quote != '\'') {
      const size_t start = i_;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
      out = std::string(s_.substr(start, i_ - start));
      return !out.empty();
    }
    for (++i_; i_ < s_.size(); ++i_) {
      if (s_[i_] == quote) {
        ++i_;
        return true;
      }
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
      out += s_[i_];
    }
    return false;  // no closing quote
  }

  std::string_view s_;
  size_t i_ = 0;
};

// The value a predicate key has in one log entry; nothing when it has none.
std::optional<std::string> Field(const nlohmann::json& entry, const std::string& key) {
  auto it = entry.find(key);
  if (it == entry.end() && key == "process") {
    auto image = entry.find("processImagePath");
    if (image == entry.end() || !image->is_string()) return std::nullopt;
    const std::string& path = image->get_ref<const std::string&>();
    return path.substr(path.rfind('/') + 1);
  }
  if (it == entry.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

bool Holds(const Term& t, const nlohmann::json& entry) {
  const std::optional<std::string> v = Field(entry, t.key);
  if (!v) return t.cmp == Cmp::Ne;
  switch (t.cmp) {
    case Cmp::Eq: return *v == t.value;
    case Cmp::Ne: return *v != t.value;
    case Cmp::Begins: return v->starts_with(t.value);
    case Cmp::Ends: return v->ends_with(t.value);
    case Cmp::Contains: return v->find(t.value) != std::string::npos;
  }
  return false;
}

struct Filter {
  std::vector<Term> terms;
  int level = 0;  // 0 default, 1 info, 2 debug

  bool Shows(std::string_view line) const {
    const auto entry = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    if (entry.is_discarded() || !entry.is_object()) return true;
    if (auto type = Field(entry, "messageType")) {
      if (*type == "Info" && level < 1) return false;
      if (*type == "Debug" && level < 2) return false;
    }
    for (const Term& t : terms)
      if (!Holds(t, entry)) return false;
    return true;
  }
};

void Replay(int fd, const Filter& filter) {
  FILE* in = fdopen(fd, "r");
  if (!in) {
    close(fd);
    return;
  }
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, in)) > 0) {
    std::string_view text(line, static_cast<size_t>(n));
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.empty() || !filter.Shows(text)) continue;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  std::free(line);
  std::fclose(in);
}

// Stays open until nobody reads the stream any more. The real stream learns
// that at its next write (SIGPIPE); with nothing to write here it watches its
// output instead, so that a follower whose reader died (its service killed)
// doesn't run on for good.
[[noreturn]] void StayOpen() {
  pollfd out{STDOUT_FILENO, 0, 0};
  while (true) {
    const int r = poll(&out, 1, -1);
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && (out.revents & (POLLERR | POLLHUP))) {
      std::signal(SIGPIPE, SIG_DFL);
      std::raise(SIGPIPE);
      std::_Exit(141);
    }
  }
  while (true) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "stream") return Usage("only the stream command is available here");
  Filter filter;
  std::string predicate;
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a != "--style" && a != "--level" && a != "--predicate") return Usage("unknown option " + std::string(a));
    if (i + 1 >= argc) return Usage(std::string(a) + " needs a value");
    const std::string value = argv[++i];
    if (a == "--style") {
      if (value != "ndjson") return Usage("only the ndjson style is available here");
    } else if (a == "--level") {
      if (value == "default") filter.level = 0;
      else if (value == "info") filter.level = 1;
      else if (value == "debug") filter.level = 2;
      else return Usage("unknown level " + value);
    } else {
      std::string why;
      auto terms = PredicateParser(value).Parse(why);
      if (!terms) {
        std::fprintf(stderr, "log: invalid predicate: %s\n", why.c_str());
        return kUsageError;
      }
      filter.terms = std::move(*terms);
      predicate = value;
    }
  }
  if (!predicate.empty()) {
    std::printf("Filtering the log data using \"%s\"\n", predicate.c_str());
    std::fflush(stdout);
  }

  const char* source = std::getenv("QVL_LOG_STREAM");
  if (!source || !*source) StayOpen();
  struct stat st {};
  const bool fifo = stat(source, &st) == 0 && S_ISFIFO(st.st_mode);
  do {
    const int fd = open(source, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "log: %s: %s\n", source, std::strerror(errno));
      return 1;
    }
    Replay(fd, filter);
  } while (fifo);
  StayOpen();
}
