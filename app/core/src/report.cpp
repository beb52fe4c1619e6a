/*
 * Turns client errors and user feedback into JSON reports with secrets and user names removed, and
 * posts them to the report service. A report's make function scrubs the free text, adds random ids
 * and a UTC time, and to_json then fixes the order of the members. The send functions pass that
 * text to one shared POST helper, which reduces the outcome to success or a ReportError.
 * ReportGate keeps the only state that changes between calls: the recently admitted reports and a
 * counted time window. The send functions do not consult it, so a caller asks decide first and
 * sends only on its approval.
 */
#include "app/core/src/report.hpp"

#include <cstdio>
#include <exception>
#include <memory>

#include "base/src/crypto.hpp"
#include "base/src/json.hpp"
#include "base/src/time.hpp"
#include "base/src/utf8.hpp"

namespace kelvro_core::report {

using kelvro_base::fail;

namespace {

class SodiumRandom final : public RandomSource {
 public:
  void fill(std::uint8_t* out, std::size_t n) override { kelvro_base::random_bytes(out, n); }
};

using kelvro_base::decode_utf8;
using kelvro_base::is_white_space;
using kelvro_base::to_valid_utf8;
using kelvro_base::trim_white_space;
using kelvro_base::Utf8Decoded;

// --- the four scrub steps ------------------------------------------------------

// The length of the run of white space at text[from], in bytes.
std::size_t white_space_run(std::string_view text, std::size_t from) {
  // Returns 0 when text[from] is not white space or from is at the end, which the caller reads as
  // "no separator". Whole characters are decoded so that white space outside ASCII counts too.
  std::size_t end = from;
  while (end < text.size()) {
    const Utf8Decoded d = decode_utf8(text, end);
    if (!is_white_space(d.cp)) break;
    end += d.len;
  }
  return end - from;
}

// Replaces the word after "bearer", in any letter case, with kRedacted. For example "Bearer  a.b!
// next" keeps both spaces and " next" but loses "a.b!".
std::string redact_bearer_tokens(std::string_view text) {
  static constexpr std::string_view kWord = "bearer";
  // Only ASCII letters are folded, one byte for one byte, so an offset found in lower is valid in
  // text. A folding that changed the length would make the cuts below land in the wrong place.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t match = lower.find(kWord, pos);
    if (match == std::string::npos) break;
    const std::size_t after_word = match + kWord.size();
    // Any run of white space separates the scheme from its token, as header
    // values and hand-written texts put it: two spaces or a tab must not
    // make the token look like ordinary text. The run is kept as it was.
    const std::size_t separator = white_space_run(text, after_word);
    if (separator == 0) {
      // "bearer" glued to more text is some other word.
      out.append(text.substr(pos, after_word - pos));
      // Searching resumes behind the word, which has already been copied, so the loop moves
      // forward and nothing is written twice.
      pos = after_word;
      continue;
    }
    const std::size_t token = after_word + separator;
    out.append(text.substr(pos, token - pos));
    out.append(kRedacted);
    // The token is whatever follows up to the next white space, so a secret
    // with punctuation, or short enough to pass the long-token rule, goes too.
    std::size_t end = token;
    while (end < text.size()) {
      const Utf8Decoded d = decode_utf8(text, end);
      if (is_white_space(d.cp)) break;
      end += d.len;
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

// Paths copied out of URLs keep their separators percent-encoded
// ("%2Fhome%2Falice%2F"); decoded here, the home-directory step finds them.
// Only the two separators are decoded, in either letter case.
std::string decode_encoded_separators(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      // For 'F' and 'C', OR with 0x20 gives the lower-case letter, so "%2F" and "%2f" both match.
      // The text is read once: "%252F" stays as it is, because the "%" there is followed by "25".
      const char hi = text[i + 1];
      const char lo = static_cast<char>(text[i + 2] | 0x20);
      if (hi == '2' && lo == 'f') {
        out.push_back('/');
        i += 2;
        continue;
      }
      if (hi == '5' && lo == 'c') {
        out.push_back('\\');
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Puts "~" in place of the path segment that follows each pattern: "/home/alice/x" becomes
// "/home/~/x". Matching is case-sensitive. An empty segment, as in "/home//x", gets no "~".
std::string replace_user_names(std::string text, std::string_view pattern, char separator) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t match = text.find(pattern, pos);
    if (match == std::string::npos) break;
    const std::size_t seg_begin = match + pattern.size();
    std::size_t seg_end = text.find(separator, seg_begin);
    // Without a closing separator the segment runs to the end of the text, so "open /home/alice
    // failed" becomes "open /home/~".
    if (seg_end == std::string::npos) seg_end = text.size();
    out.append(text, pos, seg_begin - pos);
    if (seg_end > seg_begin) out.push_back('~');
    // The separator stays in the rest, where it may start the next match.
    pos = seg_end;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// Each pass works on the result of the one before. The last pattern starts at the colon, so it
// matches whatever the drive letter is, and its user name ends at a backslash instead of a slash.
std::string redact_home_directories(std::string text) {
  text = replace_user_names(std::move(text), "/Users/", '/');
  text = replace_user_names(std::move(text), "/home/", '/');
  return replace_user_names(std::move(text), ":\\Users\\", '\\');
}

// Covers the characters of both the standard and the URL-safe base64 alphabet, with padding, and
// therefore hexadecimal too. "/" belongs to the set, so path segments joined by slashes form one
// run; "." and "~" end a run.
bool is_token_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '/' || c == '=' || c == '_';
}

// Splits the text into maximal runs of token characters and replaces a run of kLongTokenRun bytes
// or more. Shorter runs and the characters between runs are copied unchanged.
std::string redact_long_tokens(std::string_view text) {
  static constexpr std::string_view kHashPrefix = "sha256:";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_token_char(static_cast<unsigned char>(text[i]))) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    // ":" is not a token character, so the run after "sha256:" starts right behind the colon. That
    // is why looking at the bytes just before i is enough to recognise the prefix.
    std::size_t end = i;
    while (end < text.size() && is_token_char(static_cast<unsigned char>(text[end]))) ++end;
    const std::string_view run = text.substr(i, end - i);
    // Artifact hashes are public and are what makes a report useful.
    const bool hash = i >= kHashPrefix.size() &&
                      text.substr(i - kHashPrefix.size(), kHashPrefix.size()) == kHashPrefix;
    if (run.size() >= kLongTokenRun && !hash) {
      out.append(kRedacted);
    } else {
      out.append(run);
    }
    i = end;
  }
  return out;
}

// The fraction of a second, when there is one, in the shortest of 3, 6 or 9
// digits that writes it exactly.
std::string fraction(long long ns) {
  // Expects 0 to 999999999. 500000000 gives ".500", 250000 gives ".000250" and 1500 gives
  // ".000001500"; zero gives no fraction at all.
  if (ns == 0) return {};
  char buf[32];
  if (ns % 1000000 == 0) {
    std::snprintf(buf, sizeof buf, ".%03lld", ns / 1000000);
  } else if (ns % 1000 == 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", ns / 1000);
  } else {
    std::snprintf(buf, sizeof buf, ".%09lld", ns);
  }
  return buf;
}

std::string base_without_trailing_slashes(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url);
}

// Sends one JSON body and judges it by the HTTP status alone. There is no retry here.
kelvro_base::Status<ReportError> post_json(kelvro_base::HttpClient& http, std::string_view base_url,
                                           std::string_view path, std::string body,
                                           std::chrono::milliseconds timeout) {
  kelvro_base::HttpRequest req;
  req.method = "POST";
  req.url = base_without_trailing_slashes(base_url) + std::string(path);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  req.timeout = timeout;
  auto resp = http.send(req);
  std::uint16_t status = 0;
  if (resp) {
    status = resp->status;
  } else if (resp.error().status != 0) {
    // The answer's head arrived and only its body failed; the body is not
    // looked at, so the status decides as it would have.
    status = resp.error().status;
  } else {
    // Status 0 in the error means no answer was received, so there is no status to judge and the
    // client's message is passed on.
    return fail(ReportError::transport(resp.error().message));
  }
  // Anything outside 200 to 299 is an error, including a redirect status that reaches this point.
  if (status < 200 || status > 299) return fail(ReportError::status(status));
  return {};
}

// The production client. Making one allocates and nothing else, but should
// that fail the caller gets a value, not an exception.
kelvro_base::Result<std::unique_ptr<kelvro_base::HttpClient>, ReportError> make_client() {
  try {
    return std::unique_ptr<kelvro_base::HttpClient>(
        std::make_unique<kelvro_base::CurlHttpClient>());
  } catch (const std::exception& e) {
    return fail(ReportError::client_init(e.what()));
  }
}

}  // namespace

// The source is created on first use, and the reference stays usable until the program's static
// objects are destroyed. It holds no data of its own.
RandomSource& system_random() {
  static SodiumRandom source;
  return source;
}

// Each byte becomes two digits, so n = 4 gives an id of 8 characters and n = 16 gives 32.
std::string random_hex(std::size_t n, RandomSource& rng) {
  std::string bytes(n, '\0');
  rng.fill(reinterpret_cast<std::uint8_t*>(bytes.data()), n);
  return kelvro_base::to_hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), n);
}

std::string new_install_id(RandomSource& rng) { return random_hex(16, rng); }

// The order of the steps matters. The text is made valid first because the later steps decode it
// character by character. Separators are decoded before the long-token step as well as the home
// step: "%" ends a run, so a token written with "%2F" inside would otherwise be measured in
// pieces. Home directories go before long tokens, since a long path is itself a run of token
// characters and would be replaced whole; the inserted "~" breaks it up.
std::string scrub(std::string_view text) {
  std::string s = to_valid_utf8(text);
  s = redact_bearer_tokens(s);
  s = redact_home_directories(decode_encoded_separators(s));
  s = redact_long_tokens(s);
  // Only now is the text cut: a secret that straddles the cap is already gone.
  s.resize(kelvro_base::utf8_prefix_bytes(s, kScrubCap));
  return s;
}

// Builds a date, "T", a time of day, an optional fraction and a fixed UTC offset. An instant
// 3661.5 seconds after the epoch ends in "T01:01:01.500+00:00".
std::string format_occurred_at(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns_time = time_point_cast<nanoseconds>(t);
  // floor rounds towards the past, so the time since midnight is never negative. One second before
  // the epoch falls on the previous day at 23:59:59; a plain cast would round towards zero and
  // give a negative time.
  const auto day = floor<days>(ns_time);
  const long long since_midnight = (ns_time - day).count();
  const long long secs = since_midnight / 1000000000LL;
  const long long ns = since_midnight % 1000000000LL;
  std::string out =
      kelvro_base::CalendarDate::from_days(day.time_since_epoch().count()).to_string();
  char buf[64];
  std::snprintf(buf, sizeof buf, "T%02lld:%02lld:%02lld", secs / 3600, secs / 60 % 60, secs % 60);
  out += buf;
  out += fraction(ns);
  out += "+00:00";
  return out;
}

// Only source and message pass through scrub; install_id and app_version are copied as given. The
// random source and the time are parameters, so fixed ones give a repeatable report.
ClientErrorReport ClientErrorReport::make(std::string_view install_id, std::string_view app_version,
                                          std::string_view source, std::string_view message,
                                          RandomSource& rng,
                                          std::chrono::system_clock::time_point now) {
  ClientErrorReport r;
  r.trace_id = random_hex(4, rng);
  r.install_id = std::string(install_id);
  r.app_version = std::string(app_version);
  r.os = std::string(kTargetOs);
  r.arch = std::string(kTargetArch);
  r.source = scrub(source);
  r.message = scrub(message);
  r.occurred_at = format_occurred_at(now);
  return r;
}

// OrderedJson keeps members in the order they are first assigned, so moving a line here changes
// the text that is sent.
std::string ClientErrorReport::to_json() const {
  kelvro_base::OrderedJson j = kelvro_base::OrderedJson::object();
  j["trace_id"] = trace_id;
  j["install_id"] = install_id;
  j["app_version"] = app_version;
  j["os"] = os;
  j["arch"] = arch;
  j["source"] = source;
  j["message"] = message;
  j["occurred_at"] = occurred_at;
  return kelvro_base::dump_compact(j);
}

// Only message is scrubbed. category is copied unchanged, and contact is cleaned up without
// redaction, so an address the user enters for a reply is not replaced.
FeedbackReport FeedbackReport::make(std::string_view install_id, std::string_view app_version,
                                    std::string_view category, std::string_view message,
                                    std::optional<std::string_view> contact, RandomSource& rng,
                                    std::chrono::system_clock::time_point now) {
  FeedbackReport r;
  r.trace_id = random_hex(4, rng);
  r.install_id = std::string(install_id);
  r.app_version = std::string(app_version);
  r.os = std::string(kTargetOs);
  r.arch = std::string(kTargetArch);
  r.category = std::string(category);
  r.message = scrub(message);
  if (contact) {
    // trimmed is a view into valid, so valid must live until the copy into r.contact is made.
    // Trimming comes before the cut so that leading blanks do not use up the cap. A contact of
    // nothing but white space leaves r.contact unset.
    const std::string valid = to_valid_utf8(*contact);
    const std::string_view trimmed = trim_white_space(valid);
    if (!trimmed.empty())
      r.contact =
          std::string(trimmed.substr(0, kelvro_base::utf8_prefix_bytes(trimmed, kContactCap)));
  }
  r.occurred_at = format_occurred_at(now);
  return r;
}

std::string FeedbackReport::to_json() const {
  kelvro_base::OrderedJson j = kelvro_base::OrderedJson::object();
  j["trace_id"] = trace_id;
  j["install_id"] = install_id;
  j["app_version"] = app_version;
  j["os"] = os;
  j["arch"] = arch;
  j["category"] = category;
  j["message"] = message;
  // The member is written even without a contact, as null, so the set of names in the object stays
  // the same.
  if (contact) {
    j["contact"] = *contact;
  } else {
    j["contact"] = nullptr;
  }
  j["occurred_at"] = occurred_at;
  return kelvro_base::dump_compact(j);
}

// Decides whether a report may go out and, if so, records it at once, before any sending has
// happened. Duplicates are tested first, so they use up none of the rate limit and are answered
// with the trace id of the report admitted earlier.
GateDecision ReportGate::decide(std::string_view source, std::string_view message,
                                std::string_view trace_id, Instant now) {
  // A monotonic clock never runs back; should a caller's instants do so
  // anyway, no time has passed.
  const auto since = [now](Instant then) {
    return now > then ? now - then : Instant::duration::zero();
  };
  std::pair<std::string, std::string> key{std::string(source), std::string(message)};
  // A duplicate does not refresh the stored time. The window therefore counts from the admitted
  // report, and an error that repeats constantly is let through again once kDuplicateWindow has
  // passed.
  if (auto it = recent_.find(key); it != recent_.end() && since(it->second.at) < kDuplicateWindow)
    return GateDecision::duplicate(it->second.trace_id);
  // The window is fixed, not sliding: it starts at the first new report after the old one has run
  // out, and the count starts again from zero. A report refused for the rate is not remembered, so
  // the same text can still be admitted later.
  if (since(window_start_) >= kRateWindow) {
    window_start_ = now;
    count_ = 0;
  } else if (count_ >= kRateLimit) {
    return GateDecision::rate_limited();
  }
  // Expired entries go first, as they can no longer mark a duplicate. If the map is still full,
  // everything is dropped to keep memory bounded, at the price that a recent report may be
  // admitted a second time.
  if (recent_.size() >= kGateMemoryLimit) {
    std::erase_if(recent_,
                  [&](const auto& entry) { return since(entry.second.at) >= kDuplicateWindow; });
    if (recent_.size() >= kGateMemoryLimit) recent_.clear();
  }
  // An expired entry with the same key may still be in the map. A plain insert would keep its old
  // time and trace id, and later repeats would then not be recognised as duplicates.
  recent_.insert_or_assign(std::move(key), Seen{now, std::string(trace_id)});
  ++count_;
  return GateDecision::send();
}

// std::visit picks the overload for the cause that is held, so a new kind of cause needs its own
// overload here. A status of 503 gives "서버 응답 HTTP 503".
std::string ReportError::display() const {
  struct Text {
    std::string operator()(const ClientInit& e) const {
      return "HTTP 클라이언트 초기화 실패: " + e.error;
    }
    std::string operator()(const Transport& e) const { return "전송 실패: " + e.error; }
    std::string operator()(const Status& e) const {
      return "서버 응답 HTTP " + std::to_string(e.status);
    }
  };
  return std::visit(Text{}, cause_);
}

kelvro_base::Status<ReportError> send_client_error(kelvro_base::HttpClient& http,
                                                   std::string_view base_url,
                                                   const ClientErrorReport& report,
                                                   std::chrono::milliseconds timeout) {
  return post_json(http, base_url, "/v1/client-error", report.to_json(), timeout);
}

kelvro_base::Status<ReportError> send_feedback(kelvro_base::HttpClient& http,
                                               std::string_view base_url,
                                               const FeedbackReport& report,
                                               std::chrono::milliseconds timeout) {
  return post_json(http, base_url, "/v1/feedback", report.to_json(), timeout);
}

// Creates a client for this one call and releases it on return. The first "*" opens the Result and
// the second the unique_ptr, so the error check has to come before it. The time-out is the default
// of the overload that takes a client.
kelvro_base::Status<ReportError> send_client_error(std::string_view base_url,
                                                   const ClientErrorReport& report) {
  auto http = make_client();
  if (!http) return fail(std::move(http.error()));
  return send_client_error(**http, base_url, report);
}

kelvro_base::Status<ReportError> send_feedback(std::string_view base_url,
                                               const FeedbackReport& report) {
  auto http = make_client();
  if (!http) return fail(std::move(http.error()));
  return send_feedback(**http, base_url, report);
}

}  // namespace kelvro_core::report
