#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// URL form encoding of gateway form posts, and the redaction of secrets (the gateway PIN, passwords)
// in what the transport logs.
namespace kaldor_http {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Query-component encoding with spaces as plus signs: letters, digits and @ ! $ ' ( ) * , - . / : ; ? _ ~
// are copied, a space becomes "+", every other byte "%" and two uppercase hexadecimal digits.
std::string encodeQueryComponent(std::string_view text);
// name=value pairs joined with "&", in list order; an empty list gives an empty body.
std::string encodeFormBody(const FormFields& fields);

// True for a field or key name that carries a secret, compared case-insensitively and without '_' or
// '-': one of the PIN names ("pin", "PinNum" as the gateway calls it, "PinNumber", "PinCode"), "pass",
// "passwd", "pwd", "passphrase", "apikey", or a name ending in "password", "secret" or "token"
// ("AdminPassword", "client_secret", "access_token"). Names that merely contain these letters
// ("PINMode", "Mapping", "Spin", "Passive") are not secrets.
bool isSecretFieldName(std::string_view name);
inline constexpr std::string_view kRedacted = "***";
// The encoded body with every secret value replaced by kRedacted: what the POST log event shows.
std::string encodeFormBodyForLog(const FormFields& fields);
// `text` with the values of secret JSON members ("PinNum": 1234) and secret query or form parameters
// (pin=1234) replaced by kRedacted. For reply previews and logged URLs; never fails.
std::string redactSecrets(std::string_view text);

} // namespace kaldor_http
