// The checks the default rules run on a candidate (a Validator each: the
// secret, the whole match and the bytes before and after it). Internal to
// this package: only the rule table names them.
#pragma once

#include <string_view>

namespace vellumark::redact {

// Declares the yes-or-no checks as free functions with one shared signature, so that a rule can
// hold one by pointer and PrefixedOrKeyed can take one as its template argument. The four views
// are passed by value but own nothing, so the text they point into has to stay alive for the
// length of the call. PrefixedOrKeyed joins PrefixedToken and a second function of the same
// signature into a new check at compile time, and the lengths of match and secret choose which of
// the two answers.
bool NotFiller(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);
// Has to stay declared above PrefixedOrKeyed, which calls it by name: none of that call's
// arguments depend on the template parameter, so the compiler looks the name up where the template
// is defined, not where it is used.
bool PrefixedToken(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);
bool TwitterBearer(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);
bool NotFilledBlock(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);
bool ContextValue(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);
bool MixedCase(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);
bool NotPlaceholder(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);
bool GenericApiKey(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);
bool GenericPassword(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);
bool BearerToken(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);
bool BasicCredentials(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);
bool UserPassword(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);
bool QueryParameter(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);
bool AzureClientSecret(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);
bool MailgunKey(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);
bool CliSecret(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);
bool HeaderValue(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);
bool DiscordClientId(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);
bool KubernetesSecretValue(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);
bool RandomBodyAfterBar(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);
bool LegacyToken(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);
bool VaultToken(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);
bool KeyedValue(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);
bool AsanaClientId(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);
bool WebToken(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);
bool WrappedWebToken(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);
bool NotionToken(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);
bool SquareAccessToken(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);
bool AssignedPassword(std::string_view secret, std::string_view match, std::string_view before, std::string_view after);

// Rules that find a token by its prefix or a value by the name of its key:
// a match that is the token alone is a prefixed token, any other is checked
// by `Keyed`.
template <bool (*Keyed)(std::string_view, std::string_view, std::string_view, std::string_view)>
bool PrefixedOrKeyed(std::string_view secret, std::string_view match, std::string_view before, std::string_view after) {
  // Only the lengths are compared, which is enough as long as secret is a slice of match: equal
  // lengths then mean the same text. With secret "abc123" (6) and match "abc123" (6) PrefixedToken
  // decides; with match "key=abc123" (10) Keyed does. One extra character in the match, such as a
  // closing quote, already selects Keyed. Just one of the two checks runs, and its answer is
  // returned unchanged.
  return match.size() == secret.size() ? PrefixedToken(secret, match, before, after)
                                       : Keyed(secret, match, before, after);
}

}  // namespace vellumark::redact
