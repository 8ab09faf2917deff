// The URL parser is the state machine of the WHATWG rules, step by step, over UTF-8 bytes:
// every character the machine looks at is ASCII, so bytes above 0x7F only ever get
// percent-encoded, which gives the same result as encoding their code points. Input that is
// not UTF-8 is repaired first (U+FFFD), as a web page's string would be.
#include "support/url.hpp"

#include "support/text.hpp"
#include "support/url_host.hpp"

#include <cstddef>

namespace tovik::url {
namespace {

using detail::EncodeSet;

// at() yields 0..255 for a byte and -1 for any index outside the input, so kEof never equals a
// byte.
constexpr int kEof = -1;

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// These take int so that kEof can be passed; it is never a letter or a digit.
bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_alphanumeric(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }

// "file" is special here but takes its own states, and default_port gives it none.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Both "C:" and "C|" count; the path state rewrites the '|' form to ':' when it commits the first
// segment of a file URL.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  return s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// The percent-encoded forms count in any case, so "%2E" is "." and "%2e%2E" is "..".
bool is_single_dot_segment(std::string_view s) {
  return s == "." || text::equals_ignore_ascii_case(s, "%2e");
}

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || text::equals_ignore_ascii_case(s, ".%2e") ||
         text::equals_ignore_ascii_case(s, "%2e.") ||
         text::equals_ignore_ascii_case(s, "%2e%2e");
}

// The cast keeps bytes of multi-byte characters, 0x80 and above, from counting as controls when
// char is signed.
bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// One run of the state machine over `input`, filling `url`. A run with a state override
// (the query and fragment setters) starts in that state and edits a URL that exists.
class Parser {
 public:
  // special_ starts from the URL's current scheme. That matters for the setters, whose URL already
  // has one; a new Url starts not special until kScheme sets a scheme.
  Parser(std::string_view input, const Url* base, Url& url, std::optional<State> state_override)
      : input_(input),
        base_(base),
        url_(url),
        state_override_(state_override),
        state_(state_override.value_or(State::kSchemeStart)),
        special_(is_special_scheme(url.scheme_)) {}

  // The error text, or none when the URL was parsed.
  std::optional<std::string> run();

 private:
  // The index may be -1 after a state steps back at the first byte; it then reads as kEof.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size()
               ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
               : kEof;
  }
  bool remaining_starts_with(char c) const { return at(pointer_ + 1) == c; }
  // A pointer of -1 (after a restart) means the whole input.
  std::string_view rest() const {
    return pointer_ < 0 ? input_ : input_.substr(static_cast<std::size_t>(pointer_));
  }
  // Asked for nearly every character, so it is worked out once per scheme.
  bool special() const { return special_; }
  void set_scheme(std::string scheme) {
    url_.scheme_ = std::move(scheme);
    special_ = is_special_scheme(url_.scheme_);
  }
  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 &&
        is_normalized_windows_drive_letter(path[0])) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }
  // Credentials, host and port are copied together, so a relative URL never mixes authorities.
  void copy_base_authority() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  std::string_view input_;
  const Url* base_;
  Url& url_;
  std::optional<State> state_override_;
  State state_;
  bool special_;
  // This is the index of the byte being handled. The loop adds one after each step, so a state
  // that must re-read a byte in its next state first subtracts one.
  std::ptrdiff_t pointer_ = 0;
  // Holds the scheme, authority, host, port text or path segment until its state commits it to
  // url_.
  std::string buffer_;
  bool at_sign_seen_ = false;
  // While inside "[...]", a ':' belongs to the IPv6 address and does not start a port.
  bool inside_brackets_ = false;
  // Only the first ':' of the userinfo splits username from password; later ones are password
  // text.
  bool password_token_seen_ = false;
};

// On error the text is returned at once and url_ is left part-filled; parse then discards it. On
// success the loop ends after the last byte, or the kEof position, has been handled.
std::optional<std::string> Parser::run() {
  for (;;) {
    const int c = at(pointer_);
    switch (state_) {
      case State::kSchemeStart:
        if (is_ascii_alpha(c)) {
          buffer_.push_back(text::to_lower_ascii(static_cast<char>(c)));
          state_ = State::kScheme;
        } else {
          state_ = State::kNoScheme;
          --pointer_;
        }
        break;

      case State::kScheme:
        if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
          buffer_.push_back(text::to_lower_ascii(static_cast<char>(c)));
        } else if (c == ':') {
          // The buffer is cleared after the move, so it is known to be empty for the next state.
          set_scheme(std::move(buffer_));
          buffer_.clear();
          if (url_.scheme_ == "file") {
            state_ = State::kFile;
          } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            state_ = State::kSpecialRelativeOrAuthority;
          } else if (special()) {
            state_ = State::kSpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            state_ = State::kPathOrAuthority;
            ++pointer_;
          } else {
            url_.opaque_path_ = true;
            url_.path_.assign(1, std::string());
            state_ = State::kOpaquePath;
          }
        } else {
          // Not a scheme after all: start over as a relative reference.
          buffer_.clear();
          state_ = State::kNoScheme;
          // After the loop's increment, parsing starts again at byte 0, so "ab/c" is read as a
          // relative reference from its first byte.
          pointer_ = -1;
        }
        break;

      case State::kNoScheme:
        if (base_ == nullptr) return "relative URL without a base";
        // Against an opaque base, only a fragment-only reference works: "#x" keeps the base's path
        // and query and sets the fragment.
        if (base_->opaque_path_ && c != '#') return "relative URL against an opaque base";
        if (base_->opaque_path_) {
          set_scheme(base_->scheme_);
          url_.opaque_path_ = true;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          url_.fragment_ = std::string();
          state_ = State::kFragment;
        } else {
          state_ = base_->scheme_ != "file" ? State::kRelative : State::kFile;
          --pointer_;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with('/')) {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state_ = State::kRelative;
          --pointer_;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state_ = State::kAuthority;
        } else {
          state_ = State::kPath;
          --pointer_;
        }
        break;

      case State::kRelative:
        set_scheme(base_->scheme_);
        if (c == '/' || (special() && c == '\\')) {
          state_ = State::kRelativeSlash;
        } else {
          copy_base_authority();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state_ = State::kQuery;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::kFragment;
          } else if (c != kEof) {
            url_.query_.reset();
            shorten_path();
            state_ = State::kPath;
            --pointer_;
          }
        }
        break;

      case State::kRelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::kAuthority;
        } else {
          copy_base_authority();
          state_ = State::kPath;
          --pointer_;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        // The two-slash check only decides what to consume; the next state skips any run of / and
        // \. So "http:/\/h" still reaches host "h".
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with('/')) {
          ++pointer_;
        } else {
          --pointer_;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::kAuthority;
          --pointer_;
        }
        break;

      case State::kAuthority:
        // A later '@' shows that the earlier one was part of the userinfo, so it is put back as
        // "%40" in front of the buffered text. Everything buffered after the first ':' goes to the
        // password.
        if (c == '@') {
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (char ch : buffer_) {
            if (ch == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            std::string& target = password_token_seen_ ? url_.password_ : url_.username_;
            // Each byte is encoded on its own; the bytes of a multi-byte character each get
            // encoded.
            detail::percent_encode_append(target, std::string_view(&ch, 1), EncodeSet::kUserinfo);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen_ && buffer_.empty()) return "invalid credentials";
          pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::kHost;
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::kHost:
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return "missing host";
          auto host = detail::parse_host(buffer_, !special());
          if (!host) return host.error();
          url_.host_ = std::move(*host);
          buffer_.clear();
          state_ = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // This steps back so that the path start state sees the delimiter. A special scheme
          // needs a non-empty host.
          --pointer_;
          if (special() && buffer_.empty()) return "missing host";
          auto host = detail::parse_host(buffer_, !special());
          if (!host) return host.error();
          url_.host_ = std::move(*host);
          buffer_.clear();
          state_ = State::kPathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::kPort:
        if (is_ascii_digit(c)) {
          buffer_.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer_) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return "invalid port";
            }
            url_.port_ = static_cast<std::uint16_t>(port);
            if (url_.port_ == default_port(url_.scheme_)) url_.port_.reset();
            buffer_.clear();
          }
          state_ = State::kPathStart;
          --pointer_;
        } else {
          return "invalid port";
        }
        break;

      case State::kFile:
        set_scheme("file");
        url_.host_ = std::string();
        if (c == '/' || c == '\\') {
          state_ = State::kFileSlash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state_ = State::kQuery;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::kFragment;
          } else if (c != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(rest())) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state_ = State::kPath;
            --pointer_;
          }
        } else {
          state_ = State::kPath;
          --pointer_;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::kFileHost;
        } else {
          if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(rest()) && !base_->path_.empty() &&
                is_normalized_windows_drive_letter(base_->path_[0])) {
              url_.path_.push_back(base_->path_[0]);
            }
          }
          state_ = State::kPath;
          --pointer_;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer_;
          // The buffer is left uncleared, and the delimiter is re-read in the path state, which
          // commits the buffer as the first segment.
          if (is_windows_drive_letter(buffer_)) {
            // "file://C:/" names a drive, not a host: the buffer becomes the first segment.
            state_ = State::kPath;
          } else if (buffer_.empty()) {
            url_.host_ = std::string();
            state_ = State::kPathStart;
          } else {
            auto host = detail::parse_host(buffer_, false);
            if (!host) return host.error();
            if (*host == "localhost") host->clear();
            url_.host_ = std::move(*host);
            buffer_.clear();
            state_ = State::kPathStart;
          }
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::kPathStart:
        if (special()) {
          state_ = State::kPath;
          // For special schemes the first slash or backslash is consumed as the separator; any
          // other byte is re-read. Without a state override, '?' and '#' open the query or
          // fragment even when the path is empty.
          if (c != '/' && c != '\\') --pointer_;
        } else if (!state_override_ && c == '?') {
          url_.query_ = std::string();
          state_ = State::kQuery;
        } else if (!state_override_ && c == '#') {
          url_.fragment_ = std::string();
          state_ = State::kFragment;
        } else if (c != kEof) {
          state_ = State::kPath;
          if (c != '/') --pointer_;
        }
        break;

      case State::kPath: {
        const bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || (!state_override_ && (c == '?' || c == '#'))) {
          // A final ".." or "." that is not followed by a slash leaves an empty segment, so the
          // path ends with '/'. "/a/b/.." gives segments ["a", ""], written "/a/", while "/a/../b"
          // gives "/b".
          if (is_double_dot_segment(buffer_)) {
            shorten_path();
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot_segment(buffer_)) {
            if (!slash) url_.path_.emplace_back();
          } else {
            // Only the first segment of a file URL is rewritten, so "C|" becomes "C:".
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) {
              buffer_[1] = ':';
            }
            url_.path_.push_back(std::move(buffer_));
          }
          buffer_.clear();
          if (c == '?') {
            url_.query_ = std::string();
            state_ = State::kQuery;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::kFragment;
          }
        } else {
          const char ch = static_cast<char>(c);
          detail::percent_encode_append(buffer_, std::string_view(&ch, 1), EncodeSet::kPath);
        }
        break;
      }

      // The opaque path is the single string in path_[0], created when kScheme chose this state or
      // copied from the base.
      case State::kOpaquePath:
        if (c == '?') {
          url_.query_ = std::string();
          state_ = State::kQuery;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state_ = State::kFragment;
        } else if (c == ' ') {
          // A space just before the query or fragment would be lost to trimming once they
          // are removed, so that one is written encoded.
          const bool before_tail = remaining_starts_with('?') || remaining_starts_with('#');
          url_.path_[0] += before_tail ? "%20" : " ";
        } else if (c != kEof) {
          const char ch = static_cast<char>(c);
          detail::percent_encode_append(url_.path_[0], std::string_view(&ch, 1),
                                        EncodeSet::kC0Control);
        }
        break;

      case State::kQuery:
        // The query is buffered whole and encoded once it ends, with the set chosen by whether the
        // scheme is special. When set_search runs with an override, '#' is buffered as query text.
        if ((!state_override_ && c == '#') || c == kEof) {
          detail::percent_encode_append(*url_.query_, buffer_,
                                        special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
          buffer_.clear();
          if (c == '#') {
            url_.fragment_ = std::string();
            state_ = State::kFragment;
          }
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::kFragment:
        if (c != kEof) {
          const char ch = static_cast<char>(c);
          detail::percent_encode_append(*url_.fragment_, std::string_view(&ch, 1),
                                        EncodeSet::kFragment);
        }
        break;
    }
    if (pointer_ >= 0 && static_cast<std::size_t>(pointer_) >= input_.size()) return std::nullopt;
    ++pointer_;
  }
}

namespace {

// The input as the machine reads it: valid UTF-8, without tabs and newlines, and for a new URL
// without leading and trailing C0 controls and spaces.
std::string_view clean_input(std::string_view input, bool trim, std::string& storage) {
  // Repair comes first, so every byte the machine percent-encodes belongs to valid UTF-8. The
  // returned view points into either input or storage, so storage must outlive the parser's run.
  if (!text::is_valid_utf8(input)) {
    storage = text::to_valid_utf8(input);
    input = storage;
  }
  if (trim) {
    while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
  }
  if (input.find_first_of("\t\n\r") == std::string_view::npos) return input;
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input) {
    if (!is_tab_or_newline(c)) cleaned.push_back(c);
  }
  storage = std::move(cleaned);
  return storage;
}

}  // namespace

std::expected<Url, std::string> parse(std::string_view input, const Url* base) {
  std::string storage;
  const std::string_view cleaned = clean_input(input, true, storage);
  Url url;
  // A fresh Url has no scheme yet, so kScheme sets special_ once the scheme is known.
  if (auto error = Parser(cleaned, base, url, std::nullopt).run()) {
    return std::unexpected(std::move(*error));
  }
  return url;
}

std::expected<Url, std::string> parse(std::string_view input, std::string_view base) {
  // The base is parsed without a base of its own; the parser copies what it needs from it.
  auto parsed_base = parse(base);
  if (!parsed_base) return std::unexpected("invalid base URL: " + parsed_base.error());
  return parse(input, &*parsed_base);
}

void Url::set_search(std::string_view value) {
  // An empty value removes the query. A lone "?" leaves an empty query, which href writes as "?"
  // but search() returns as "".
  if (value.empty()) {
    query_.reset();
    return;
  }
  if (value.front() == '?') value.remove_prefix(1);
  query_ = std::string();
  std::string storage;
  // A run that starts in kQuery has no error return, so its result is not used. special_ comes
  // from the current scheme, so special URLs get the special query set.
  Parser(clean_input(value, false, storage), nullptr, *this, State::kQuery).run();
}

void Url::set_hash(std::string_view value) {
  if (value.empty()) {
    fragment_.reset();
    return;
  }
  if (value.front() == '#') value.remove_prefix(1);
  fragment_ = std::string();
  std::string storage;
  Parser(clean_input(value, false, storage), nullptr, *this, State::kFragment).run();
}

const std::string& Url::hostname() const {
  // A static empty string lets the returned reference stay valid even when there is no host.
  static const std::string kNone;
  return host_ ? *host_ : kNone;
}

std::string Url::host() const {
  if (!host_) return {};
  if (!port_) return *host_;
  return *host_ + ":" + std::to_string(*port_);
}

std::string Url::pathname() const {
  // Segments are joined with a leading '/' each: no segments give "", and ["a", ""] gives "/a/".
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const std::string& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  // An empty query gives "" here, although href still writes the "?".
  return query_ && !query_->empty() ? "?" + *query_ : std::string();
}

std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string();
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::href() const {
  std::string out = scheme_;
  out.push_back(':');
  if (host_) {
    out += "//";
    // A password is written only after a ':' following the username, and the '@' only when there
    // are credentials.
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += *host_;
    if (port_) {
      out.push_back(':');
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without this, "web+demo:/.//not-a-host/" would read back with "not-a-host" as its host.
    out += "/.";
  }
  out += pathname();
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  if (fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  return out;
}

Origin Url::structured_origin() const {
  if (scheme_ == "blob") {
    // A blob URL carries the origin of the page that made it, written as its path.
    const auto inner = parse(pathname());
    // Only an http or https URL in the path gives the blob a tuple origin. Other blobs, file URLs
    // and non-special schemes get a default-constructed Origin.
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) {
      return inner->structured_origin();
    }
    return Origin{};
  }
  if (scheme_ == "file" || !is_special()) return Origin{};
  return Origin{false, scheme_, host_.value_or(std::string()), port_};
}

std::string Origin::serialize() const {
  if (opaque) return "null";
  std::string out = scheme;
  out += "://";
  out += host;
  // A port appears only when it was not the scheme's default.
  if (port) {
    out.push_back(':');
    out += std::to_string(*port);
  }
  return out;
}

bool same_origin(const Origin& a, const Origin& b) {
  // An opaque origin never matches anything, not even itself.
  return !a.opaque && !b.opaque && a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // file and non-special schemes have no default, so their explicit ports are always kept.
  return std::nullopt;
}

}  // namespace tovik::url
