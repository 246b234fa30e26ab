#include "kaldor/FormEncoding.h"

#include <algorithm>
#include <array>

namespace kaldor_http {

namespace {

bool isCopiedInQuery(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '@': case '!': case '$': case '\'': case '(': case ')': case '*': case ',': case '-': case '.':
    case '/': case ':': case ';': case '?': case '_': case '~':
        return true;
    default:
        return false;
    }
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

} // namespace

std::string encodeQueryComponent(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (isCopiedInQuery(c)) {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string encodeFormBody(const FormFields& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty())
            body.push_back('&');
        body += encodeQueryComponent(name);
        body.push_back('=');
        body += encodeQueryComponent(value);
    }
    return body;
}

bool isSecretFieldName(std::string_view name) {
    std::string key;
    key.reserve(name.size());
    for (const char c : name) {
        if (c != '_' && c != '-')
            key.push_back(lowerAscii(c));
    }
    static constexpr std::array<std::string_view, 9> kNames = {
        "pin", "pinnum", "pinnumber", "pincode", "pass", "passwd", "pwd", "passphrase", "apikey"};
    static constexpr std::array<std::string_view, 3> kEndings = {"password", "secret", "token"};
    return std::find(kNames.begin(), kNames.end(), key) != kNames.end() ||
           std::any_of(kEndings.begin(), kEndings.end(), [&](std::string_view ending) { return key.ends_with(ending); });
}

std::string encodeFormBodyForLog(const FormFields& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty())
            body.push_back('&');
        body += encodeQueryComponent(name);
        body.push_back('=');
        body += isSecretFieldName(name) ? std::string(kRedacted) : encodeQueryComponent(value);
    }
    return body;
}

std::string redactSecrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // JSON member: "name" <ws> : <ws> value
        if (c == '"') {
            std::size_t close = i + 1;
            while (close < text.size() && text[close] != '"') {
                if (text[close] == '\\')
                    ++close;
                ++close;
            }
            if (close >= text.size()) {
                out.append(text.substr(i));
                break;
            }
            const std::string_view key = text.substr(i + 1, close - i - 1);
            out.append(text.substr(i, close - i + 1));
            i = close + 1;
            std::size_t j = i;
            while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\r' || text[j] == '\n'))
                ++j;
            if (j >= text.size() || text[j] != ':' || !isSecretFieldName(key))
                continue;
            ++j;
            while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\r' || text[j] == '\n'))
                ++j;
            out.append(text.substr(i, j - i));
            if (j < text.size() && text[j] == '"') {
                std::size_t end = j + 1;
                while (end < text.size() && text[end] != '"') {
                    if (text[end] == '\\')
                        ++end;
                    ++end;
                }
                out.push_back('"');
                out.append(kRedacted);
                out.push_back('"');
                i = std::min(end + 1, text.size());
            } else {
                std::size_t end = j;
                while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']' &&
                       text[end] != ' ' && text[end] != '\r' && text[end] != '\n')
                    ++end;
                out.append(kRedacted);
                i = end;
            }
            continue;
        }
        // Query or form parameter: name=value, the name starting after ? & ; or at the start.
        if (isNameChar(c) && (i == 0 || text[i - 1] == '?' || text[i - 1] == '&' || text[i - 1] == ';')) {
            std::size_t end = i;
            while (end < text.size() && isNameChar(text[end]))
                ++end;
            if (end < text.size() && text[end] == '=' && isSecretFieldName(text.substr(i, end - i))) {
                out.append(text.substr(i, end - i + 1));
                out.append(kRedacted);
                std::size_t valueEnd = end + 1;
                while (valueEnd < text.size() && text[valueEnd] != '&' && text[valueEnd] != ';' &&
                       text[valueEnd] != '#' && text[valueEnd] != ' ')
                    ++valueEnd;
                i = valueEnd;
                continue;
            }
            out.append(text.substr(i, end - i));
            i = end;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

} // namespace kaldor_http
