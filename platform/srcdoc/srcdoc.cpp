/*
 * Turns C++ source text into a list of data members, each with its record, name, line and a
 * one-line description taken from a nearby // comment. A lexer reduces the text to tokens and a
 * map from line number to comment; a parser then descends through namespaces and records, skipping
 * function bodies and initializers as balanced groups. Line numbers are the only link between
 * tokens and comments, so each skipped newline must still be counted. The lexer has to run before
 * the parser and outlive it, and the first error from either ends the work.
 */
#include "platform/srcdoc/srcdoc.hpp"

#include <fmt/format.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace srcdoc {

namespace {

// Quoted literals keep their quotes in text, so the string "{" is never equal to the brace token,
// even where the parser compares text alone.
struct Token {
    enum Kind { Ident, Punct, Literal } kind;
    std::string text;
    int line;
};

// Stored by line number. One entry per line is enough, since a // comment runs to the end of its
// line.
struct LineComment {
    std::string text;  // after "//", untrimmed
    bool ownLine;      // nothing but blanks before it on its line
};

// The cast matters because isalpha is undefined for negative char values. A dollar sign is
// accepted as common compilers do.
bool isIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }
bool isIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    // For blank input b has reached e, so this yields an empty string.
    return s.substr(b, e - b);
}

// Splits the source into tokens in one forward pass. It keeps a reference to the source, so the
// string must outlive the lexer.
class Lexer {
  public:
    explicit Lexer(const std::string& src) : s_(src) {}

    errors::Status Run() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == '\n') {
                ++line_;
                ++i_;
                // This flag decides two things on the new line: whether a // comment stands alone,
                // and whether a # starts a directive.
                lineHasToken_ = false;
                continue;
            }
            if (std::isspace(static_cast<unsigned char>(c))) {
                ++i_;
                continue;
            }
            if (c == '/' && peek(1) == '/') {
                size_t end = s_.find('\n', i_);
                if (end == std::string::npos) end = s_.size();
                comments_[line_] = LineComment{s_.substr(i_ + 2, end - i_ - 2), !lineHasToken_};
                // Stops at the newline, not after it, so that the main loop counts the line.
                i_ = end;
                continue;
            }
            if (c == '/' && peek(1) == '*') {
                size_t end = s_.find("*/", i_ + 2);
                if (end == std::string::npos) return fail("unterminated block comment");
                countLines(i_, end + 2);
                i_ = end + 2;
                continue;
            }
            if (c == '#' && !lineHasToken_) {
                skipDirective();
                continue;
            }
            if (c == '"' || c == '\'') {
                auto st = quoted(c);
                if (!st) return st;
                continue;
            }
            if (isIdentStart(c)) {
                size_t b = i_;
                while (i_ < s_.size() && isIdentChar(s_[i_])) ++i_;
                std::string word = s_.substr(b, i_ - b);
                // The word is read first because a prefix such as R or u8 looks like an identifier
                // until the quote follows. i_ then stands on the quote, and the prefix is dropped
                // from the literal.
                if (i_ < s_.size() && s_[i_] == '"' && isRawPrefix(word)) {
                    auto st = rawString();
                    if (!st) return st;
                    continue;
                }
                if (i_ < s_.size() && (s_[i_] == '"' || s_[i_] == '\'') && isPlainPrefix(word)) {
                    auto st = quoted(s_[i_]);
                    if (!st) return st;
                    continue;
                }
                push(Token::Ident, std::move(word));
                continue;
            }
            if (std::isdigit(static_cast<unsigned char>(c)) ||
                (c == '.' && std::isdigit(static_cast<unsigned char>(peek(1))))) {
                size_t b = i_;
                // Takes digit separators and signed exponents, so 1'000 and 1e-5 are one token
                // each. Without this, the ' in 1'000 would start a character literal.
                while (i_ < s_.size()) {
                    char d = s_[i_];
                    if (isIdentChar(d) || d == '.' || d == '\'') {
                        ++i_;
                    } else if ((d == '+' || d == '-') &&
                               (s_[i_ - 1] == 'e' || s_[i_ - 1] == 'E' || s_[i_ - 1] == 'p' || s_[i_ - 1] == 'P')) {
                        ++i_;
                    } else {
                        break;
                    }
                }
                push(Token::Literal, s_.substr(b, i_ - b));
                continue;
            }
            // Kept as one token so that a lone ":" can only be a label, a base list, an
            // initializer list, a bit-field or the like, never half of a qualified name.
            if (c == ':' && peek(1) == ':') {
                push(Token::Punct, "::");
                i_ += 2;
                continue;
            }
            // One character per token, so the ">>" that closes nested templates arrives as two ">"
            // and the depth counts come out even.
            push(Token::Punct, std::string(1, c));
            ++i_;
        }
        return {};
    }

    std::vector<Token>& Tokens() { return tokens_; }
    std::map<int, LineComment>& Comments() { return comments_; }

  private:
    // Returns a zero character past the end, so lookahead needs no bounds check of its own.
    char peek(size_t off) const { return i_ + off < s_.size() ? s_[i_ + off] : '\0'; }

    void push(Token::Kind k, std::string text) {
        tokens_.push_back(Token{k, std::move(text), line_});
        lineHasToken_ = true;
    }

    void countLines(size_t from, size_t to) {
        for (size_t k = from; k < to; ++k) {
            if (s_[k] == '\n') ++line_;
        }
    }

    errors::Status fail(const std::string& what) const {
        return errors::Fail(errors::New(fmt::format("line {}: {}", line_, what)));
    }

    static bool isRawPrefix(const std::string& w) {
        return w == "R" || w == "u8R" || w == "uR" || w == "UR" || w == "LR";
    }
    static bool isPlainPrefix(const std::string& w) { return w == "u8" || w == "u" || w == "U" || w == "L"; }

    // Leaves i_ on the newline that ends the directive, for the main loop to count. Lines
    // continued by a backslash belong to the directive and are counted here. A // comment inside a
    // directive is not recorded.
    void skipDirective() {
        while (i_ < s_.size()) {
            if (s_[i_] == '\\' && peek(1) == '\n') {
                i_ += 2;
                ++line_;
                continue;
            }
            if (s_[i_] == '\n') break;
            ++i_;
        }
    }

    errors::Status quoted(char q) {
        int start = line_;
        size_t k = i_ + 1;
        while (k < s_.size() && s_[k] != q) {
            // Steps over the escaped character, so \" does not end the string.
            if (s_[k] == '\\') ++k;
            if (k < s_.size() && s_[k] == '\n')
                return errors::Fail(errors::New(fmt::format("line {}: unterminated literal", start)));
            ++k;
        }
        // A backslash at the very end of the source pushes k beyond the size, hence >= and not ==.
        if (k >= s_.size()) return errors::Fail(errors::New(fmt::format("line {}: unterminated literal", start)));
        push(Token::Literal, s_.substr(i_, k + 1 - i_));
        i_ = k + 1;
        return {};
    }

    errors::Status rawString() {
        size_t open = s_.find('(', i_);
        if (open == std::string::npos) return fail("unterminated raw string");
        // The closing mark repeats the delimiter: for R"x(a)x" it is )x", so a plain )" inside the
        // text does not end the string.
        std::string close = ")" + s_.substr(i_ + 1, open - i_ - 1) + "\"";
        size_t end = s_.find(close, open);
        if (end == std::string::npos) return fail("unterminated raw string");
        // Only the presence of the literal matters to the parser, so its content is replaced.
        // Pushing before countLines gives the token the line where the string starts.
        push(Token::Literal, "R\"\"");
        countLines(i_, end + close.size());
        i_ = end + close.size();
        return {};
    }

    const std::string& s_;
    size_t i_ = 0;
    int line_ = 1;
    bool lineHasToken_ = false;
    std::vector<Token> tokens_;
    std::map<int, LineComment> comments_;
};

// Words that rule out a data member. field() tests them against the first token of a statement,
// but static and operator count at any position, so "inline static int n;" is left out too.
const std::set<std::string> kNotFieldStarts = {"using",    "typedef",   "friend",  "static_assert", "static",
                                               "template", "enum",      "struct",  "class",         "union",
                                               "operator", "namespace", "concept", "requires",      "~"};

// Recursive descent over the tokens with a single cursor, i_, shared by the methods that consume
// input. Tokens and comments are borrowed from the lexer; fields collect in source order.
class Parser {
  public:
    Parser(std::vector<Token>& toks, std::map<int, LineComment>& comments) : t_(toks), comments_(comments) {}

    errors::Result<std::vector<Field>> Run() {
        auto st = scope(false, "");
        if (!st) return errors::Fail(st.error());
        // scope() stops at a closing brace or at the end. At the top level no brace is open, so
        // any token left over is a stray one.
        if (i_ < t_.size()) return errors::Fail(errors::New(fmt::format("line {}: unexpected '}}'", t_[i_].line)));
        return fields_;
    }

  private:
    bool at(const char* text) const { return i_ < t_.size() && t_[i_].text == text; }

    // Skips a balanced group starting at the opening token at i_.
    errors::Status skipGroup() {
        int line = t_[i_].line;
        // Holds the open brackets by kind, so "(]" is an error and not a match.
        std::vector<char> stack;
        do {
            const std::string& x = t_[i_].text;
            if (t_[i_].kind == Token::Punct) {
                if (x == "{" || x == "(" || x == "[") stack.push_back(x[0]);
                if (x == "}" || x == ")" || x == "]") {
                    char want = x == "}" ? '{' : x == ")" ? '(' : '[';
                    // The stack cannot be empty here: callers start on an opening token, which is
                    // pushed first, and the loop ends as soon as the stack empties.
                    if (stack.back() != want) {
                        return errors::Fail(errors::New(fmt::format("line {}: unbalanced '{}'", t_[i_].line, x)));
                    }
                    stack.pop_back();
                }
            }
            ++i_;
        } while (!stack.empty() && i_ < t_.size());
        if (!stack.empty()) return errors::Fail(errors::New(fmt::format("line {}: unclosed '{}'", line, stack.back())));
        return {};
    }

    // Parses declarations until the '}' closing this scope (left at i_) or the end.
    errors::Status scope(bool isRecord, const std::string& record) {
        while (i_ < t_.size() && !at("}")) {
            // Access specifiers label what follows; they are not declarations.
            if (isRecord && i_ + 1 < t_.size() && t_[i_ + 1].text == ":" &&
                (at("public") || at("private") || at("protected"))) {
                i_ += 2;
                continue;
            }
            // Always moves i_ forward, because the end and "}" were ruled out by the loop
            // condition. The loop relies on this to finish.
            auto st = statement(isRecord, record);
            if (!st) return st;
        }
        return {};
    }

    // Consumes one declaration, ending after its ";", after a function or namespace body, or
    // before the brace that closes the enclosing scope. headEnd marks where the declaring part
    // stops, so for "int n = 3;" field() sees only "int n".
    errors::Status statement(bool isRecord, const std::string& record) {
        size_t start = i_;
        size_t headEnd = std::string::npos;  // where an initializer or body begins
        bool function = false;
        bool initializer = false;  // saw "=" outside brackets
        bool ctorInit = false;     // inside a constructor's member initializer list
        int angle = 0;             // template brackets before any initializer
        while (i_ < t_.size()) {
            const Token& tok = t_[i_];
            if (tok.kind == Token::Ident && tok.text == "operator") {
                // An operator's name may contain any punctuation; it is a function either way.
                function = true;
                ++i_;
                // Takes the symbols of the name here, so the "=" of operator== is not read as an
                // initializer nor the "<" of operator< as a template bracket.
                while (i_ < t_.size() && t_[i_].kind == Token::Punct && t_[i_].text != "(" && t_[i_].text != ";" &&
                       t_[i_].text != "{" && t_[i_].text != "}") {
                    ++i_;
                }
                if (i_ + 1 < t_.size() && t_[i_].text == "(" && t_[i_ + 1].text == ")") i_ += 2;  // operator()
                continue;
            }
            if (tok.kind != Token::Punct) {
                ++i_;
                continue;
            }
            // Counted only before an initializer or body, since "<" may be a comparison after
            // that.
            if (headEnd == std::string::npos && tok.text == "<") ++angle;
            if (headEnd == std::string::npos && tok.text == ">" && angle > 0) --angle;
            if (tok.text == ";") {
                if (isRecord) field(record, start, headEnd == std::string::npos ? i_ : headEnd, tok.line);
                ++i_;
                return {};
            }
            if (tok.text == "}") return {};  // a declaration without ';' (a macro, say) ends with its scope
            if (tok.text == "(" || tok.text == "[") {
                // Parentheses inside template brackets do not make a function:
                // "std::function<void(int)> cb;" stays a data member.
                if (tok.text == "(" && headEnd == std::string::npos && angle == 0) function = true;
                auto st = skipGroup();
                if (!st) return st;
                continue;
            }
            // After a parameter list, a lone colon starts the member initializers. In a bit-field
            // no parentheses came before it, so function is still false.
            if (tok.text == ":" && function && !initializer) ctorInit = true;
            if (tok.text == "=" && headEnd == std::string::npos) {
                headEnd = i_;
                initializer = true;
                ++i_;
                continue;
            }
            if (tok.text == "{") {
                if (headEnd == std::string::npos && !function && opensScope(start, i_)) {
                    std::string name = scopeName(start, i_);
                    bool rec = isRecordHead(start, i_);
                    ++i_;
                    // Nested records get joined names such as Outer::Inner. Namespaces pass on an
                    // empty name, so they do not show up in record names.
                    auto st = scope(rec, rec ? (record.empty() || name.empty() ? name : record + "::" + name) : "");
                    if (!st) return st;
                    if (i_ >= t_.size())
                        return errors::Fail(errors::New(fmt::format("line {}: unclosed '{{'", tok.line)));
                    ++i_;  // the closing brace
                    // A namespace or extern block needs no ";", so its declaration is complete at
                    // the brace.
                    if (!rec) return {};
                    // A record definition ends with its declarators and ';'.
                    headEnd = i_;
                    continue;
                }
                // A member initializer "name{...}" in a constructor, or the body that follows the list.
                bool memberInit = ctorInit && i_ > start && t_[i_ - 1].kind == Token::Ident;
                if (headEnd == std::string::npos) headEnd = i_;
                auto st = skipGroup();
                if (!st) return st;
                // A function ends with its body, without ";". A member such as "int n{3};" goes on
                // to its semicolon, with headEnd already set at the brace.
                if (function && !initializer && !memberInit) return {};
                continue;
            }
            ++i_;
        }
        return {};
    }

    // Whether tokens [from, to) before a '{' open a namespace or record body.
    bool opensScope(size_t from, size_t to) const {
        if (from == to) return false;
        for (size_t k = from; k < to; ++k) {
            if (t_[k].text == "namespace") return true;
            // Matches extern "C" blocks, where a literal follows the keyword; their content is
            // parsed like that of a namespace.
            if (t_[k].text == "extern" && k + 1 < to && t_[k + 1].kind == Token::Literal) return true;
        }
        return isRecordHead(from, to);
    }

    bool isRecordHead(size_t from, size_t to) const {
        int angle = 0;
        for (size_t k = from; k < to; ++k) {
            const std::string& x = t_[k].text;
            if (x == "<") ++angle;
            if (x == ">" && angle > 0) --angle;
            // The depth test skips the "class" in "template <class T>", which is a parameter and
            // not the record keyword.
            if (angle == 0 && (x == "struct" || x == "class" || x == "union")) {
                // An enum class has enumerators and no data members, so its braces are skipped as
                // a plain group.
                if (k > from && t_[k - 1].text == "enum") return false;
                // After the keyword: optional name parts, 'final', then a base list.
                for (size_t m = k + 1; m < to; ++m) {
                    const std::string& y = t_[m].text;
                    if (y == ":") return true;
                    if (t_[m].kind != Token::Ident && y != "::" && y != "<" && y != ">" && y != "," && y != "[" &&
                        y != "]") {
                        // Other punctuation, such as "(", means the keyword only names a type
                        // within some other declaration.
                        return false;
                    }
                }
                return true;
            }
        }
        return false;
    }

    std::string scopeName(size_t from, size_t to) const {
        int angle = 0;
        for (size_t k = from; k < to; ++k) {
            const std::string& x = t_[k].text;
            if (x == "<") ++angle;
            if (x == ">" && angle > 0) --angle;
            if (angle == 0 && (x == "struct" || x == "class" || x == "union" || x == "namespace")) {
                for (size_t m = k + 1; m < to; ++m) {
                    // Stopping here leaves "struct : Base" unnamed. A specialization such as
                    // "struct Hash<int>" has already returned Hash.
                    if (t_[m].text == ":" || t_[m].text == "<") break;
                    if (t_[m].kind == Token::Ident && t_[m].text != "final" && t_[m].text != "alignas") {
                        return t_[m].text;
                    }
                }
                return "";
            }
        }
        return "";
    }

    // Records a data member declared by tokens [from, headEnd); the statement ends at endLine.
    void field(const std::string& record, size_t from, size_t headEnd, int endLine) {
        // Happens for an empty statement, such as the extra ";" after a function body.
        if (from >= headEnd) return;
        // Turns away destructors and leading attributes, but lets through types written from the
        // global scope, such as "::std::string s;".
        if (t_[from].kind == Token::Punct && t_[from].text != "::") return;
        int angle = 0;
        for (size_t k = from; k < headEnd; ++k) {
            const std::string& x = t_[k].text;
            if (kNotFieldStarts.count(x) && (k == from || x == "static" || x == "operator")) return;
            if (x == "<") ++angle;
            if (x == ">" && angle > 0) --angle;
            // Parentheses outside template brackets mean a function declaration, not a member.
            if (x == "(" && angle == 0) return;
        }
        // The first declarator's name: the last identifier before ',', '[' or a bit-field ':' at angle depth 0.
        angle = 0;
        std::string name;
        // Each identifier at depth 0 replaces the last, so "std::map<int, A> m, n;" passes std and
        // map and stops at the comma with m. Only the first declarator of a statement is recorded.
        for (size_t k = from; k < headEnd; ++k) {
            const std::string& x = t_[k].text;
            if (x == "<") ++angle;
            if (x == ">" && angle > 0) --angle;
            if (angle == 0 && (x == "," || x == "[" || x == ":")) break;
            if (angle == 0 && t_[k].kind == Token::Ident) name = x;
        }
        // A member needs at least a type and a name; a single token, such as a macro call without
        // arguments, is dropped.
        if (name.empty() || (headEnd - from) < 2) return;
        fields_.push_back(Field{record, name, t_[from].line, docFor(t_[from].line, endLine)});
    }

    // Prefers the block of comments directly above the declaration and falls back to one trailing
    // its last line. Nothing found gives an empty string.
    std::string docFor(int firstLine, int endLine) const {
        auto above = comments_.find(firstLine - 1);
        // A trailing comment on the line above belongs to the previous member, so only one that
        // stands alone counts.
        if (above != comments_.end() && above->second.ownLine) {
            int line = firstLine - 1;
            for (auto it = comments_.find(line - 1); it != comments_.end() && it->second.ownLine;
                 it = comments_.find(line - 1)) {
                --line;
            }
            std::string text = trim(comments_.at(line).text);
            if (!text.empty()) return text;
        }
        auto trailing = comments_.find(endLine);
        if (trailing != comments_.end() && !trailing->second.ownLine) return trim(trailing->second.text);
        return "";
    }

    std::vector<Token>& t_;
    std::map<int, LineComment>& comments_;
    size_t i_ = 0;
    std::vector<Field> fields_;
};

}  // namespace

// The parser holds references into the lexer, so both live here until Run has returned its result.
// Errors name a line but no path; a caller that wants the path must add it.
errors::Result<std::vector<Field>> ParseSource(const std::string& text) {
    Lexer lexer(text);
    auto st = lexer.Run();
    if (!st) return errors::Fail(st.error());
    Parser parser(lexer.Tokens(), lexer.Comments());
    return parser.Run();
}

errors::Result<std::vector<Field>> ParseFile(const std::string& path) {
    // Binary mode leaves line endings as they are. A carriage return does no harm, since the lexer
    // treats it as blank and trim removes it from comments.
    std::ifstream in(path, std::ios::binary);
    if (!in) return errors::Fail(errors::New(fmt::format("open {}: cannot read file", path)));
    std::ostringstream buf;
    buf << in.rdbuf();
    // Tests the input stream and not buf, because copying an empty file sets the fail bit on buf.
    // An empty file is valid and yields no fields.
    if (in.bad()) return errors::Fail(errors::New(fmt::format("read {}: cannot read file", path)));
    return ParseSource(buf.str());
}

}  // namespace srcdoc
