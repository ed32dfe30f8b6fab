/*
 * Turns command-line arguments into values written through the target pointers of registered
 * flags, and renders the help text from the same flags. Parse() first splits the arguments into
 * tokens, then handles flags up to the first plain argument, and last applies the defaults of
 * flags not given. Targets are written along the way, so a failed parse can leave some of them
 * changed. ParseOrExit() puts the process around this: it prints help or the error to stderr and
 * exits.
 */
#include "lib/flags/flag_set.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "lib/flags/duration.h"
#include "lib/flags/integer.h"
#include "lib/text/quote.h"
#include "lib/text/utf8.h"

namespace flags {
namespace {

// Left texts this long or longer get a line of their own; the column is as
// wide as the longest shorter one.
constexpr std::size_t kLongLeftText = 20;
constexpr std::string_view kIndent = "  ";
constexpr std::string_view kGap = "  ";

struct Token {
  // The value of a kLong or kShort token is kept without its dashes; shown() puts them back.
  enum Type { kLong, kShort, kArg } type;
  std::string value;

  // As the user wrote it, for error texts.
  std::string shown() const {
    switch (type) {
      case kLong:
        return "--" + value;
      case kShort:
        return "-" + value;
      case kArg:
        break;
    }
    return value;
  }
};

// Splits the arguments first, so that "--name=value" and "-abc" become one
// item per flag and per value before any flag is looked up.
std::vector<Token> tokenize(const std::vector<std::string>& args) {
  std::vector<Token> tokens;
  bool args_only = false;
  for (const std::string& arg : args) {
    std::string_view a = arg;
    if (args_only) {
      tokens.push_back({Token::kArg, arg});
    } else if (a == "--") {
      // The "--" itself leaves no token, so a flag just before it can still take what follows:
      // "--name -- -x" gives name the value "-x".
      args_only = true;
    } else if (a.starts_with("--")) {
      a.remove_prefix(2);
      // Only the first '=' splits: "--a=b=c" is flag a with value "b=c". "--a=" still yields a
      // value token, an empty one, so the flag counts as having its argument.
      const std::size_t eq = a.find('=');
      tokens.push_back({Token::kLong, std::string(a.substr(0, eq))});
      if (eq != std::string_view::npos) {
        tokens.push_back({Token::kArg, std::string(a.substr(eq + 1))});
      }
    } else if (a.starts_with("-")) {
      a.remove_prefix(1);
      // Each rune becomes a flag, so a value cannot be attached to a short flag: "-n5" is the
      // flags n and 5.
      while (!a.empty()) {
        const std::size_t size = text::DecodeRune(a).size;
        tokens.push_back({Token::kShort, std::string(a.substr(0, size))});
        a.remove_prefix(size);
      }
    } else {
      tokens.push_back({Token::kArg, arg});
    }
  }
  return tokens;
}

// Text that does not parse returns before the assignment, leaving the target as it was. Switches
// take no text; Parse() sets them itself.
errors::Status convert(const Flag& flag, const std::string& value) {
  switch (flag.kind()) {
    case Kind::kSwitch:
      break;
    case Kind::kText:
      *std::get<std::string*>(flag.target) = value;
      break;
    case Kind::kDuration: {
      QM_ASSIGN_OR_RETURN(*std::get<std::chrono::nanoseconds*>(flag.target),
                          ParseDuration(value));
      break;
    }
    case Kind::kInt64: {
      QM_ASSIGN_OR_RETURN(*std::get<std::int64_t*>(flag.target),
                          ParseInt64(value));
      break;
    }
  }
  return errors::Ok();
}

errors::Status applyDefault(const Flag& flag) {
  if (flag.kind() != Kind::kSwitch && !flag.default_text.empty()) {
    return convert(flag, flag.default_text);
  }
  // Without a default text the target is reset to false, zero or empty, whatever the caller had
  // stored there. The null check is for the help flag, which has no target.
  std::visit(
      [](auto* target) {
        if (target != nullptr) *target = {};
      },
      flag.target);
  return errors::Ok();
}

std::string leftText(const Flag& flag) {
  std::string left;
  if (flag.short_name != '\0') {
    left += '-';
    left += flag.short_name;
    left += ", ";
  }
  left += "--" + flag.name;
  if (flag.kind() == Kind::kSwitch) return left;
  left += '=';
  // Without a default the flag's own name serves as placeholder: "web-port" shows as
  // "--web-port=WEB-PORT".
  if (flag.default_text.empty()) {
    for (const char c : flag.name) {
      left += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
  } else if (flag.kind() == Kind::kText) {
    left += text::Quote(flag.default_text);
  } else {
    left += flag.default_text;
  }
  return left;
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (; !s.empty(); ++n) s.remove_prefix(text::DecodeRune(s).size);
  return n;
}

// Greedy word wrap; a word longer than the width gets a line to itself.
// Always at least one line, empty for an empty text.
std::vector<std::string> wrap(std::string_view text, int width) {
  std::vector<std::string> lines(1);
  std::size_t n = 0;
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  while (true) {
    const std::size_t start = text.find_first_not_of(kSpace);
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const std::string_view word = text.substr(0, text.find_first_of(kSpace));
    text.remove_prefix(word.size());
    const std::size_t w = runeCount(word);
    // The 1 is the joining space: at width 10, "hello world" needs 5 + 1 + 5 = 11 and breaks. The
    // signed comparison lets a negative width put each word on its own line.
    if (n > 0 && static_cast<long long>(n + 1 + w) > width) {
      lines.emplace_back();
      n = 0;
    }
    if (n > 0) {
      lines.back() += ' ';
      ++n;
    }
    lines.back() += word;
    n += w;
  }
  return lines;
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {
  // Help must stay the first flag: Parse() recognizes it by its position.
  Add({.name = "help",
       .help = "Show help.",
       .target = static_cast<bool*>(nullptr)});
}

void FlagSet::Add(Flag flag) { flags_.push_back(std::move(flag)); }

const Flag* FlagSet::findLong(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const Flag* FlagSet::findShort(std::string_view letter) const {
  for (const Flag& f : flags_) {
    // A multi-byte rune never matches, since a short name is a single char.
    if (f.short_name != '\0' && letter.size() == 1 && f.short_name == letter[0])
      return &f;
  }
  return nullptr;
}

ParseResult FlagSet::Parse(const std::vector<std::string>& args) const {
  const std::vector<Token> tokens = tokenize(args);
  std::vector<bool> given(flags_.size(), false);

  std::size_t i = 0;
  while (i < tokens.size() && tokens[i].type != Token::kArg) {
    const Token& token = tokens[i++];
    const Flag* flag = nullptr;
    bool negated = false;
    if (token.type == Token::kLong) {
      std::string_view name = token.value;
      // The prefix is cut before the lookup, so a registered name must not itself begin with
      // "no-".
      if (name.starts_with("no-")) {
        name.remove_prefix(3);
        negated = true;
      }
      flag = findLong(name);
      if (flag == nullptr || (negated && flag->kind() != Kind::kSwitch)) {
        return std::unexpected(
            errors::Errorf("unknown long flag '{}'", token.shown()));
      }
    } else {
      flag = findShort(token.value);
      if (flag == nullptr) {
        return std::unexpected(
            errors::Errorf("unknown short flag '{}'", token.shown()));
      }
    }
    given[static_cast<std::size_t>(flag - flags_.data())] = true;

    // Help wins at once, before later arguments are checked or defaults applied: "--help --bogus"
    // shows help, while "--bogus --help" is an error.
    if (flag == &flags_.front()) return Parsed::kHelp;
    if (flag->kind() == Kind::kSwitch) {
      *std::get<bool*>(flag->target) = !negated;
      continue;
    }
    // The value must be a kArg token. "--name -5" fails because "-5" was split as a short flag;
    // "--name=-5" works.
    if (i == tokens.size() || tokens[i].type != Token::kArg) {
      return std::unexpected(
          errors::Errorf("expected argument for flag '{}'", token.shown()));
    }
    QM_RETURN_IF_ERROR(convert(*flag, tokens[i++].value));
  }

  // A default text that does not convert fails the parse here, ahead of the complaint about
  // leftover arguments.
  for (std::size_t f = 0; f < flags_.size(); ++f) {
    if (!given[f]) QM_RETURN_IF_ERROR(applyDefault(flags_[f]));
  }

  // Flags after the first plain argument are not parsed but listed with it: "x --v" is reported as
  // unexpected arguments 'x --v'.
  if (i < tokens.size()) {
    std::string rest = tokens[i].shown();
    for (std::size_t j = i + 1; j < tokens.size(); ++j) {
      rest += ' ' + tokens[j].shown();
    }
    return std::unexpected(errors::Errorf(
        "unexpected argument{} '{}'", tokens.size() - i == 1 ? "" : "s", rest));
  }
  return Parsed::kOk;
}

std::string FlagSet::Help(int width) const {
  std::string out = "usage: " + program_ + " [<flags>]\n\nFlags:\n";

  std::vector<std::string> left;
  std::size_t column = 0;
  for (const Flag& f : flags_) {
    left.push_back(leftText(f));
    if (left.back().size() < kLongLeftText) {
      column = std::max(column, left.back().size());
    }
  }
  // With "--help" alone the column is 6 and the indent 2 + 6 + 2 = 10, leaving 70 of 80 columns
  // for the help text.
  const std::size_t indent = kIndent.size() + column + kGap.size();
  const std::string indent_text(indent, ' ');

  for (std::size_t r = 0; r < flags_.size(); ++r) {
    const std::vector<std::string> lines =
        wrap(flags_[r].help, width - static_cast<int>(indent));
    out += kIndent;
    out += left[r];
    if (left[r].size() >= kLongLeftText) {
      out += '\n';
      out += indent_text;
    } else {
      // Cannot underflow: column is at least as wide as every left text below the limit.
      out.append(column - left[r].size(), ' ');
      out += kGap;
    }
    out += lines.front();
    out += '\n';
    for (std::size_t l = 1; l < lines.size(); ++l) {
      out += indent_text + lines[l] + '\n';
    }
  }
  return out;
}

// Returns only when parsing succeeded; help exits with 0, an error with 1.
void FlagSet::ParseOrExit(const std::vector<std::string>& args) const {
  const ParseResult parsed = Parse(args);
  if (!parsed) {
    const std::string line =
        fmt::format("{}: error: {}, try --help\n", program_, parsed.error());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
  }
  if (*parsed == Parsed::kHelp) {
    const std::string help = Help(OutputWidth());
    std::fwrite(help.data(), 1, help.size(), stderr);
    std::fflush(stderr);
    std::exit(0);
  }
}

int OutputWidth() {
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
    std::string_view text = columns;
    // Like Go's Atoi: an optional sign, then decimal digits only.
    if (text.starts_with('+') && !text.starts_with("+-")) {
      text.remove_prefix(1);
    }
    int value = 0;
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number: "80x" falls through to the terminal's width. Zero and
    // negative values are returned as they are.
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size())
      return value;
  }
  winsize size{};
  // Asks about stderr because that is where ParseOrExit() prints the help.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return 80;
}

}  // namespace flags
