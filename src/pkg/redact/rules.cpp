// The default rule set: the credential formats that users paste into agent
// conversations. Patterns work on raw text, on Markdown and on JSON (where
// quotes may be escaped once or twice and line breaks appear as \n).
//
// Conventions that keep the single set pass fast and the findings exact:
// - what the set looks for (the pattern, or a cheaper trigger that every
//   match contains) starts with a literal or a word boundary, never with a
//   repeated character class, so the set's automaton stays small; where a
//   pattern counts long repetitions (a password of up to 128 bytes), the
//   trigger is its beginning without them, as the set is compiled at every
//   start and confirmation finds the exact match anyway;
// - a match starts at one of the rule's keywords (or a fixed number of bytes
//   before one), so candidates are confirmed by anchored matches at the
//   keywords; the few rules without such a place scan their fragment;
// - the secret is the first capture group; context (key names, separators,
//   trailing delimiters) stays outside it, and a validator looks at the
//   secret, the match and the bytes before it (shape, entropy, placeholders);
// - specific formats have priority 10, keyword-context rules 5, generic 0, so
//   that a specific rule names the marker when it finds the same text.
#include <string>
#include <vector>

#include "pkg/core/strings.h"
#include "pkg/redact/redact.h"
#include "pkg/redact/shape.h"
#include "pkg/redact/validators.h"

namespace vellumark::redact {

namespace {

constexpr int kSpecific = 10;
constexpr int kContext = 5;
constexpr int kGeneric = 0;

// An optional quote before or after a key or value, possibly escaped by JSON
// once or more.
const std::string kQ = R"re((?:\\{0,3}["'`])?)re";
// An assignment: =, :=, :, =>, ?= with optional blanks around it.
const std::string kAssign = R"re(\s{0,4}(?:=|:=|:|=>|\?=)\s{0,4})re";
// The rest of a key name after its keyword (API_KEY_PROD, apiKeyV2, ...).
// Up to two more words may follow ("Sourcegraph access token: ...").
const std::string kKeyTail = R"re([\w.-]{0,30}(?:[ \t][\w.-]{1,20}){0,2})re";

// keyword-context pattern: <keys><tail><quote><assign><quote>(<value>)<end>
std::string KV(const std::string& keys, const std::string& value, const std::string& end) {
  return "(?i:" + keys + ")" + kKeyTail + kQ + kAssign + kQ + "(" + value + ")" + end;
}

// The generic rules also read XML elements (<apiKey>value</apiKey>), walrus,
// arrow and "::=" assignments, quoted pairs ("token", "value") and prose
// ("the api_token is value"); with the quotes around the key and the value.
const std::string kAssignGeneric =
    R"re((?:(?:\\{0,3}["'`])?\s{0,4}(?:=|:=|::=|:{1,2}|=>|\?=|>)\s{0,4}(?:\\{0,3}["'`])?|)re"
    R"re(\\{0,3}["'`]\s{0,4},\s{0,4}\\{0,3}["'`]|[ \t]+is[ \t]+(?:\\{0,3}["'`])?))re";

// Terminators: the secret is not a prefix of a longer run of its alphabet.
const std::string kEndB64Url = R"re((?:[^A-Za-z0-9_-]|$))re";
const std::string kEndAlnum = R"re((?:[^A-Za-z0-9]|$))re";
const std::string kEndB64 = R"re((?:[^A-Za-z0-9+/=]|$))re";
const std::string kEndHex = R"re((?:[^A-Fa-f0-9]|$))re";

// The opening line of a private key block; the set looks for it alone.
std::string PemBegin(const std::string& type) { return "-----BEGIN " + type + "-----"; }

// Keys of a private key block, with or without its closing line.
std::string PemRule(const std::string& type) {
  const std::string begin = PemBegin(type);
  const std::string end = R"re(-----END[A-Z0-9 ]{0,40}PRIVATE KEY(?: BLOCK)?-----)re";
  // With the closing line: anything armour-like up to it ("-" only inside
  // words such as Proc-Type, so the body stops at "-----END").
  const std::string body = R"re((?:[A-Za-z0-9+/=\s\\:,.@()<>_]|-[A-Za-z0-9]){40,})re";
  // Without it (a truncated paste): base64 lines only.
  const std::string sep = R"re((?:\s|\\[rn]))re";
  const std::string lines = sep + "*[A-Za-z0-9+/=]{40,}(?:" + sep + "+[A-Za-z0-9+/=]{16,})*";
  return "(" + begin + "(?:" + body + end + "|" + lines + "))";
}

std::vector<Rule> BuildRules() {
  std::vector<Rule> r;
  // Unless told otherwise, a rule's matches start with one of its keywords,
  // and they are tokens that their prefix names (only templates and
  // published examples are turned down).
  auto add = [&](std::string id, std::string pattern, std::vector<std::string> keywords, int priority,
                 Validator v = nullptr, int anchor = 0, std::string trigger = {}) {
    if (!v) v = PrefixedToken;
    r.push_back(Rule{std::move(id), std::move(pattern), std::move(keywords), priority, v, anchor,
                     std::move(trigger)});
  };
  constexpr int kScan = -1;  // no fixed place relative to a keyword: scan

  // ---- cloud providers ----
  add("aws-access-key-id", R"re(\b((?:A3T[A-Z0-9]|AKIA|ASIA|ABIA|ACCA)[A-Z2-7]{16})\b)re",
      {"a3t", "akia", "asia", "abia", "acca"}, kSpecific);
  add("aws-secret-access-key",
      KV(R"re(aws[\w.-]{0,20}secret|secret[_.-]?access[_.-]?key)re", R"re([A-Za-z0-9/+]{40})re", kEndB64),
      {"aws", "secret"}, kContext, ContextValue);
  add("aws-session-token",
      KV(R"re(aws[_.-]?session[_.-]?token|session[_.-]?token|security[_.-]?token)re",
         R"re([A-Za-z0-9/+=]{100,})re", kEndB64),
      {"aws", "session", "security"}, kContext, ContextValue);
  add("aws-bedrock-api-key",
      R"re(\b(ABSKQmVkcm9ja0FQSUtleS[A-Za-z0-9+/]{40,}={0,2}|bedrock-api-key-[A-Za-z0-9+/]{40,}={0,2}(?:&Version=\d+)?))re",
      {"absk", "bedrock-api-key-"}, kSpecific);
  add("gcp-api-key", R"re(\b(AIza[0-9A-Za-z_-]{35}))re" + kEndB64Url, {"aiza"}, kSpecific);
  add("google-oauth-client-secret", R"re(\b(GOCSPX-[0-9A-Za-z_-]{28}))re" + kEndB64Url, {"gocspx-"},
      kSpecific);
  add("google-oauth-access-token", R"re(\b(ya29\.[0-9A-Za-z_-]{30,}))re", {"ya29."}, kSpecific);
  add("google-oauth-refresh-token", R"re(\b(1//0[0-9A-Za-z_-]{40,}))re", {"1//0"}, kSpecific);
  // These two are named by their key, not by a prefix of their own.
  add("azure-storage-account-key", R"re((?i:AccountKey)=([A-Za-z0-9+/]{86}==))re", {"accountkey="},
      kSpecific, NotFiller);
  add("azure-shared-access-key", R"re((?i:SharedAccessKey)=([A-Za-z0-9+/]{42,43}=))re",
      {"sharedaccesskey="}, kSpecific, NotFiller);
  add("azure-sas-token", R"re(sig=([A-Za-z0-9%+/]{40,}(?:%3[Dd]|=){0,2}))re", {"sig="}, kSpecific, QueryParameter);
  add("azure-ad-client-secret",
      R"re(([A-Za-z0-9_~.]{3}\dQ~[A-Za-z0-9_~.-]{31,34})(?:[^A-Za-z0-9_~.-]|$))re", {"q~"}, kSpecific,
      AzureClientSecret, 4, R"re(\dQ~[A-Za-z0-9_~.-]{31})re");
  add("azure-openai-api-key",
      KV(R"re(azure[\w.-]{0,20}(?:openai|oai|cognitive|ai)[\w.-]{0,20}key)re",
         R"re([A-Za-z0-9]{84}|[a-f0-9]{32})re", kEndAlnum),
      {"azure"}, kContext, ContextValue);
  add("digitalocean-token", R"re(\b(do[opr]_v1_[a-f0-9]{64})\b)re", {"dop_v1_", "doo_v1_", "dor_v1_"}, kSpecific);
  add("alibaba-access-key-id", R"re(\b(LTAI[A-Za-z0-9]{20})\b)re", {"ltai"}, kSpecific);
  add("cloudflare-api-token",
      KV(R"re(cloudflare|\bcf[_.-]?api[_.-]?(?:token|key))re", R"re([A-Za-z0-9_-]{40})re", kEndB64Url),
      {"cloudflare", "cf_api", "cf-api", "cfapi", "cf.api"}, kContext, ContextValue);
  // The account-wide key of the older API: 37 hexadecimal digits.
  add("cloudflare-global-api-key",
      KV(R"re(cloudflare|\bcf[_.-]?(?:api|global|auth)[_.-]?key)re", R"re([a-f0-9]{37})re", kEndHex),
      {"cloudflare", "cf_api", "cf-api", "cfapi", "cf.api", "cf_global", "cf-global", "cfglobal", "cf.global",
       "cf_auth", "cf-auth", "cfauth", "cf.auth"},
      kContext, ContextValue);
  // The key's own ID inside a service-account JSON key file (its private
  // key is found by the key-block rules).
  add("gcp-service-account", KV(R"re(private[_-]key[_-]id)re", R"re([a-f0-9]{40})re", kEndHex),
      {"private_key_id", "private-key-id"},
      kSpecific, ContextValue);
  add("openshift-user-token", R"re(\b(sha256~[A-Za-z0-9_-]{43})(?:[^A-Za-z0-9_-]|$))re", {"sha256~"}, kSpecific);
  add("cloudflare-origin-ca-key", R"re(\b(v1\.0-[a-f0-9]{24}-[a-f0-9]{146})\b)re", {"v1.0-"}, kSpecific);

  // ---- code hosts, registries, CI ----
  add("github-pat", R"re(\b(ghp_[A-Za-z0-9]{36})\b)re", {"ghp_"}, kSpecific);
  add("github-fine-grained-pat", R"re(\b(github_pat_[A-Za-z0-9_]{82})\b)re", {"github_pat_"}, kSpecific);
  add("github-oauth", R"re(\b(gho_[A-Za-z0-9]{36})\b)re", {"gho_"}, kSpecific);
  add("github-app-token", R"re(\b((?:ghu|ghs)_[A-Za-z0-9]{36})\b)re", {"ghu_", "ghs_"}, kSpecific);
  add("github-refresh-token", R"re(\b(ghr_[A-Za-z0-9]{36,76})\b)re", {"ghr_"}, kSpecific);
  add("gitlab-pat", R"re(\b(glpat-[0-9A-Za-z_-]{20,}(?:\.[0-9A-Za-z_-]{2,}){0,2}))re", {"glpat-"},
      kSpecific);
  add("gitlab-pipeline-trigger-token", R"re(\b(glptt-[0-9a-f]{40})\b)re", {"glptt-"}, kSpecific);
  add("gitlab-runner-token", R"re(\b(glrt-[0-9A-Za-z_-]{20,}(?:\.[0-9A-Za-z_-]{2,}){0,2}))re", {"glrt-"},
      kSpecific);
  add("gitlab-runner-registration-token", R"re(\b(GR1348941[0-9A-Za-z_-]{20}))re" + kEndB64Url,
      {"gr1348941"}, kSpecific);
  add("gitlab-deploy-token", R"re(\b(gldt-[0-9A-Za-z_-]{20,}))re", {"gldt-"}, kSpecific);
  add("gitlab-oauth-app-secret", R"re(\b(gloas-[0-9A-Za-z_-]{64}))re" + kEndB64Url, {"gloas-"}, kSpecific);
  add("gitlab-token",
      R"re(\b((?:glft|glimt|glsoat|glffct|glagent)-[0-9A-Za-z_-]{20,}|glcbt-[0-9A-Fa-f]{1,5}_[0-9A-Za-z_-]{20}))re",
      {"glft-", "glimt-", "glsoat-", "glffct-", "glagent-", "glcbt-"}, kSpecific);
  add("bitbucket-app-password", R"re(\b(ATBB[A-Za-z0-9_=.-]{28,}))re", {"atbb"}, kSpecific, MixedCase);
  add("atlassian-api-token", R"re(\b((?:ATATT|ATCTT)3[A-Za-z0-9_=-]{150,}))re", {"atatt3", "atctt3"},
      kSpecific);
  add("circleci-token",
      R"re(\b(CCIP(?:AT|RJ)_[A-Za-z0-9]{20,24}_[a-f0-9]{40})\b|)re" +
          KV(R"re(circle[\w.-]{0,20}token)re", R"re([a-f0-9]{40})re", kEndHex),
      {"ccipat_", "ccip", "circle"}, kSpecific, PrefixedOrKeyed<ContextValue>);
  add("travis-ci-token", KV(R"re(travis[\w.-]{0,20}(?:token|key))re", R"re([A-Za-z0-9_-]{22})re", kEndB64Url),
      {"travis"}, kContext, ContextValue);
  add("npm-access-token", R"re(\b(npm_[A-Za-z0-9]{36})\b)re", {"npm_"}, kSpecific);
  add("pypi-upload-token", R"re(\b(pypi-AgEIcHlwaS5vcmc[A-Za-z0-9_-]{50,}))re", {"pypi-ageichlwas5vcmc"},
      kSpecific);
  add("rubygems-api-token", R"re(\b(rubygems_[a-f0-9]{48})\b)re", {"rubygems_"}, kSpecific);
  add("docker-hub-token", R"re(\b(dckr_(?:pat|oat)_[A-Za-z0-9_-]{27,}))re", {"dckr_"}, kSpecific);
  add("hashicorp-vault-token", R"re(\b(hv[sbr]\.[A-Za-z0-9_-]{24,}|s\.[A-Za-z0-9]{24})(?:[^A-Za-z0-9_.-]|$))re",
      {"hvs.", "hvb.", "hvr.", "s."}, kSpecific, VaultToken);
  add("jfrog-api-key",
      R"re(\b(AKCp[A-Za-z0-9]{69})\b|)re" +
          KV(R"re(jfrog|artifactory|bintray|\bxray)re", R"re([A-Za-z0-9]{73})re", kEndAlnum),
      {"akcp", "jfrog", "artifactory", "bintray", "xray"}, kSpecific, PrefixedOrKeyed<ContextValue>);
  add("jfrog-identity-token",
      R"re(\b(cmVmdGtuOjAxOj[A-Za-z0-9]{49})\b|)re" +
          KV(R"re(jfrog|artifactory|bintray|\bxray)re", R"re([A-Za-z0-9]{64})re", kEndAlnum),
      {"cmvmdgtuojaxoj", "jfrog", "artifactory", "bintray", "xray"}, kSpecific, PrefixedOrKeyed<ContextValue>);
  add("sourcegraph-access-token",
      R"re(\b(sgp_(?:[a-fA-F0-9]{16}|local)_[a-fA-F0-9]{40}|sgp_[a-fA-F0-9]{40})\b|)re" +
          KV(R"re(sourcegraph|\bsrc[_.-]?access[_.-]?token)re", R"re([a-fA-F0-9]{40})re", kEndHex),
      {"sgp_", "sourcegraph", "src_access", "src-access", "srcaccess", "src.access"}, kSpecific,
      PrefixedOrKeyed<ContextValue>);
  add("sumologic-access-id", KV(R"re(sumo)re", R"re(su[A-Za-z0-9]{12})re", kEndAlnum), {"sumo"}, kContext,
      KeyedValue);
  add("sumologic-access-token", KV(R"re(sumo)re", R"re([A-Za-z0-9]{64})re", kEndAlnum), {"sumo"}, kContext,
      ContextValue);
  add("1password-secret-key",
      R"re(\b(A3-[A-Z0-9]{6}-(?:[A-Z0-9]{11}|[A-Z0-9]{6}-[A-Z0-9]{5})-[A-Z0-9]{5}-[A-Z0-9]{5}-[A-Z0-9]{5})\b)re",
      {"a3-"}, kSpecific);
  add("1password-service-account-token", R"re(\b(ops_eyJ[A-Za-z0-9+/]{250,}={0,3}))re", {"ops_eyj"}, kSpecific);
  add("easypost-api-token", R"re(\b(EZ[AT]K[A-Za-z0-9]{54})\b)re", {"ezak", "eztk"}, kSpecific);
  add("intra42-client-secret", R"re(\b(s-s4t2(?:ud|af)-[a-f0-9]{64})\b)re", {"s-s4t2"}, kSpecific);
  add("adobe-client-secret", R"re(\b(p8e-[A-Za-z0-9_-]{32})(?:[^A-Za-z0-9_-]|$))re", {"p8e-"}, kSpecific);
  add("adobe-client-id", KV(R"re(adobe)re", R"re([a-f0-9]{32})re", kEndHex), {"adobe"}, kContext, ContextValue);
  add("asana-client-id", KV(R"re(asana)re", R"re(\d{16})re", R"re((?:[^0-9]|$))re"), {"asana"}, kContext,
      AsanaClientId);
  add("asana-client-secret", KV(R"re(asana)re", R"re([A-Za-z0-9]{32})re", kEndAlnum), {"asana"}, kContext,
      ContextValue);
  add("terraform-cloud-token", R"re(\b([A-Za-z0-9]{14}\.atlasv1\.[A-Za-z0-9_=-]{60,70}))re", {".atlasv1."},
      kSpecific, nullptr, 14, R"re(\.atlasv1\.[A-Za-z0-9_=-]{60})re");
  add("heroku-api-key",
      R"re(\b(HRKU-[A-Za-z0-9_-]{60})|)re" +
          KV(R"re(heroku[\w.-]{0,20}(?:key|token))re",
             R"re([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})re", kEndHex),
      {"hrku-", "heroku"}, kSpecific, PrefixedOrKeyed<NotPlaceholder>);
  add("netlify-access-token", R"re(\b(nfp_[A-Za-z0-9]{36})\b)re", {"nfp_"}, kSpecific);
  add("vercel-token", KV(R"re(vercel[\w.-]{0,20}(?:token|key))re", R"re([A-Za-z0-9]{24})re", kEndAlnum),
      {"vercel"}, kContext, ContextValue);
  add("fly-io-token", R"re(\b(fo1_[A-Za-z0-9_-]{43}|FlyV1 fm[12][ar]?_[A-Za-z0-9+/=,_-]{100,}))re",
      {"fo1_", "flyv1 fm"}, kSpecific);
  add("databricks-api-token", R"re(\b(dapi[a-f0-9]{32}(?:-\d)?)\b)re", {"dapi"}, kSpecific);
  add("pulumi-api-token", R"re(\b(pul-[a-f0-9]{40})\b)re", {"pul-"}, kSpecific);
  add("doppler-api-token", R"re(\b(dp\.(?:pt|st|sa|ct|scim|audit)\.[A-Za-z0-9]{40,44})\b)re", {"dp."},
      kSpecific);
  add("supabase-token", R"re(\b(sbp_[a-f0-9]{40}|sb_secret_[A-Za-z0-9_-]{31,}))re", {"sbp_", "sb_secret_"},
      kSpecific);
  add("sentry-token", R"re(\b(sntryu_[a-f0-9]{64}|sntrys_eyJ[A-Za-z0-9+/=_]{60,}))re",
      {"sntryu_", "sntrys_"}, kSpecific);
  add("new-relic-api-key", R"re(\b(NR(?:AK|II|JS|AA)-[A-Za-z0-9]{27,32})\b)re",
      {"nrak-", "nrii-", "nrjs-", "nraa-"}, kSpecific);
  add("datadog-api-key",
      KV(R"re(datadog[\w.-]{0,20}(?:api|app)[_.-]?key|\bdd[_.-]?(?:api|app)[_.-]?key)re",
         R"re([a-f0-9]{40}|[a-f0-9]{32})re", kEndHex),
      {"datadog", "dd_ap", "dd-ap", "ddap", "dd.ap"}, kContext, ContextValue);
  add("grafana-token", R"re(\b(glc_[A-Za-z0-9+/]{32,}={0,2}|glsa_[A-Za-z0-9]{32}_[A-Fa-f0-9]{8}))re",
      {"glc_", "glsa_"}, kSpecific);
  add("linear-api-key", R"re(\b(lin_api_[A-Za-z0-9]{40})\b)re", {"lin_api_"}, kSpecific);
  add("notion-api-token", R"re(\b(ntn_[0-9]{11}[A-Za-z0-9]{32,35}|secret_[A-Za-z0-9]{43})\b)re",
      {"ntn_", "secret_"}, kSpecific, NotionToken);
  add("figma-pat", R"re(\b(figd_[A-Za-z0-9_-]{40}))re" + kEndB64Url, {"figd_"}, kSpecific);
  add("airtable-pat", R"re(\b(pat[A-Za-z0-9]{14}\.[a-f0-9]{64})\b)re", {"pat"}, kSpecific);
  add("postman-api-token", R"re(\b(PMAK-[a-f0-9]{24}-[a-f0-9]{34})\b)re", {"pmak-"}, kSpecific);
  add("age-secret-key",
      R"re((AGE-SECRET-KEY-1[QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L]{58}|age-secret-key-1[qpzry9x8gf2tvdw0s3jn54khce6mua7l]{58}))re",
      {"age-secret-key-1"}, kSpecific);
  add("shopify-token", R"re(\b(shp(?:at|ca|pa|ss)_[a-fA-F0-9]{32})\b)re",
      {"shpat_", "shpca_", "shppa_", "shpss_"}, kSpecific);

  // ---- chat platforms ----
  add("slack-bot-token",
      R"re(\b(xoxb-[0-9]{10,13}-[0-9]{10,13}-[A-Za-z0-9]{20,32}|xoxb-[0-9]{8,14}-[A-Za-z0-9]{18,26}))re" + kEndAlnum,
      {"xoxb-"}, kSpecific);
  add("slack-user-token", R"re(\b(xox[pe](?:-[0-9]{10,13}){3}-[A-Za-z0-9-]{28,34}))re" + kEndAlnum,
      {"xoxp-", "xoxe-"}, kSpecific);
  add("slack-app-token", R"re(\b((?i:xapp)-\d-[A-Z0-9]+-\d+-[a-z0-9]+))re", {"xapp-"}, kSpecific);
  add("slack-config-token",
      R"re(\b(xoxe\.xox[bp]-\d-[A-Za-z0-9]{163,166}|xoxe-\d-[A-Za-z0-9]{146}))re" + kEndAlnum,
      {"xoxe.xox", "xoxe-"}, kSpecific);
  // Workspace tokens go on in dash-separated parts (xoxa-2-<id>-<id>-<hex>).
  add("slack-legacy-token",
      R"re(\b(xox[os]-\d+-\d+-\d+-[a-fA-F0-9]+|xox[ar]-(?:\d-)?[0-9a-zA-Z]{8,48}(?:-[0-9a-zA-Z]{1,64}){0,4}))re" +
          kEndAlnum,
      {"xoxo-", "xoxs-", "xoxa-", "xoxr-"}, kSpecific, LegacyToken, 0, R"re(\bxox[osar]-)re");
  add("microsoft-teams-webhook",
      R"re((?i)(https://[a-z0-9-]+\.webhook\.office\.com/webhookb2/[a-z0-9]{8}-(?:[a-z0-9]{4}-){3}[a-z0-9]{12}@[a-z0-9]{8}-(?:[a-z0-9]{4}-){3}[a-z0-9]{12}/IncomingWebhook/[a-z0-9]{32}/[a-z0-9]{8}-(?:[a-z0-9]{4}-){3}[a-z0-9]{12}(?:/[A-Za-z0-9_-]{20,})?))re",
      {"webhook.office.com"}, kSpecific, nullptr, kScan, R"re((?i)\.webhook\.office\.com/webhookb2/)re");
  add("slack-webhook-url",
      R"re(((?:https?://)?hooks\.slack\.com/(?:services|workflows|triggers)/[A-Za-z0-9+/]{43,56}))re",
      {"https://hooks.slack.com", "http://hooks.slack.com", "hooks.slack.com"}, kSpecific);
  add("discord-bot-token",
      R"re(\b([MNO][A-Za-z0-9_-]{23,25}\.[A-Za-z0-9_-]{6}\.[A-Za-z0-9_-]{27,38}))re" + kEndB64Url, {},
      kSpecific, ContextValue, kScan, R"re(\.[A-Za-z0-9_-]{6}\.[A-Za-z0-9_-]{27})re");
  add("discord-webhook-url",
      R"re((https://(?:(?:ptb|canary)\.)?discord(?:app)?\.com/api/webhooks/\d+/[A-Za-z0-9_-]{60,68}))re",
      {"https://discord", "https://ptb.discord", "https://canary.discord"}, kSpecific);
  // Bare, as the bot father hands it out (or in the API's /bot<token>/ URLs),
  // or any ID:A... after a key that names the platform.
  add("telegram-bot-token",
      R"re((?:(?:\b|/bot)(\d{8,10}:AA[A-Za-z0-9_-]{33})|)re" +
          KV(R"re(telegr)re", R"re(\d{5,16}:A[A-Za-z0-9_-]{34})re", R"re())re") + kEndB64Url,
      {":a"}, kSpecific, NotFiller, kScan, R"re(\d:A[A-Za-z0-9_-]{34})re");
  add("discord-client-id", KV(R"re(discord)re", R"re(\d{17,20})re", R"re((?:[^0-9]|$))re"), {"discord"}, kContext,
      DiscordClientId);
  add("discord-client-secret", KV(R"re(discord)re", R"re([A-Za-z0-9_=-]{32})re", R"re((?:[^A-Za-z0-9_=-]|$))re"),
      {"discord"}, kContext, ContextValue);
  add("discord-api-key", KV(R"re(discord)re", R"re([a-fA-F0-9]{64})re", kEndHex), {"discord"}, kContext,
      ContextValue);
  add("twitter-bearer-token", R"re(\b(A{22}[A-Za-z0-9%]{80,}))re", {"aaaaaaaaaaaaaaaaaaaaaa"}, kSpecific,
      TwitterBearer);
  // EAA also begins runs of base64 of zero bytes: a filled body is not taken.
  add("facebook-access-token", R"re(\b(EAA[B-Z][A-Za-z0-9]{80,})\b)re", {"eaa"}, kSpecific, NotFiller);
  // An app access token: the app's ID, "|" (or its URL escape) and its secret.
  add("facebook-app-token", R"re(\b(\d{15,16}(?:\||%(?:7[Cc])?)[0-9A-Za-z_-]{27,40})(?:[^0-9A-Za-z_-]|$))re",
      {"|", "%"}, kSpecific, RandomBodyAfterBar, kScan, R"re(\d(?:\||%)[0-9A-Za-z_-]{27})re");
  add("facebook-app-secret", KV(R"re(facebook|\bfb[_.-]?app[_.-]?secret)re", R"re([a-f0-9]{32})re", kEndHex),
      {"facebook", "fb_app", "fb-app", "fbapp", "fb.app"}, kContext, ContextValue);

  // ---- payments and messaging ----
  add("stripe-secret-key", R"re(\b((?:sk|rk)_(?:test|live|prod)_[A-Za-z0-9]{10,99})\b)re",
      {"sk_test_", "sk_live_", "sk_prod_", "rk_test_", "rk_live_", "rk_prod_"}, kSpecific);
  add("stripe-webhook-secret", R"re(\b(whsec_[A-Za-z0-9+/=]{32,}))re", {"whsec_"}, kSpecific);
  add("square-access-token", R"re(\b((?:EAAA|sq0atp-)[A-Za-z0-9_-]{22,60}))re" + kEndB64Url,
      {"eaaa", "sq0atp-"}, kSpecific, SquareAccessToken);
  add("square-secret", R"re(\b(sq0csp-[0-9A-Za-z_-]{43}))re" + kEndB64Url, {"sq0csp-"}, kSpecific);
  add("paypal-braintree-access-token",
      R"re((access_token\$(?:production|sandbox)\$[0-9a-z]{16}\$[0-9a-f]{32}))re", {"access_token$"},
      kSpecific);
  add("plaid-access-token",
      R"re(\b(access-(?:sandbox|development|production)-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\b)re",
      {"access-sandbox-", "access-development-", "access-production-"}, kSpecific);
  add("twilio-api-key", R"re(\b(SK[0-9a-fA-F]{32})\b)re", {"sk"}, kSpecific, ContextValue);
  add("twilio-auth-token",
      KV(R"re(twilio[\w.-]{0,20}(?:token|secret))re", R"re([a-f0-9]{32})re", kEndHex), {"twilio"}, kContext,
      ContextValue);
  add("sendgrid-api-token", R"re(\b(SG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43}))re" + kEndB64Url, {"sg."},
      kSpecific);
  add("mailgun-private-api-token", R"re((key-[0-9a-f]{32})\b)re", {"key-"}, kSpecific, MailgunKey);
  add("mailgun-api-key",
      KV(R"re(mailgun[\w.-]{0,20}(?:key|token|secret))re", R"re([a-f0-9]{32}-[a-f0-9]{8}-[a-f0-9]{8})re",
         kEndHex),
      {"mailgun"}, kContext, ContextValue);
  add("mailchimp-api-key", R"re(\b([0-9a-f]{32}-us[0-9]{1,2})\b)re", {"-us"}, kSpecific, ContextValue, 32,
      R"re(-us[0-9]{1,2}\b)re");

  // ---- AI providers ----
  add("anthropic-api-key", R"re(\b(sk-ant-(?:api|admin)\d{2}-[A-Za-z0-9_-]{32,}))re", {"sk-ant-"},
      kSpecific);
  add("anthropic-oauth-token", R"re(\b(sk-ant-(?:oat|ort)\d{2}-[A-Za-z0-9_-]{32,}))re", {"sk-ant-"},
      kSpecific);
  add("openai-api-key",
      R"re(\b(sk-(?:(?:proj|svcacct|admin|None)-)?[A-Za-z0-9_-]{16,}T3BlbkFJ[A-Za-z0-9_-]{16,}|sk-(?:proj|svcacct|admin)-[A-Za-z0-9_-]{40,}|sk-[A-Za-z0-9]{48}))re" +
          kEndB64Url,
      {"sk-"}, kSpecific);
  add("openrouter-api-key", R"re(\b(sk-or-v1-[a-f0-9]{64})\b)re", {"sk-or-v1-"}, kSpecific);
  add("sk-api-key", R"re(\b(sk-[A-Za-z0-9]{32,64}))re" + kEndB64Url, {"sk-"}, kContext, ContextValue);
  add("huggingface-access-token", R"re(\b((?:hf|api_org)_[A-Za-z0-9]{34})\b)re", {"hf_", "api_org_"},
      kSpecific, MixedCase);
  add("cohere-api-key",
      KV(R"re(cohere[\w.-]{0,20}(?:key|token)|\bco[_.-]?api[_.-]?key)re", R"re([A-Za-z0-9]{40})re", kEndAlnum),
      {"cohere", "co_api", "co-api", "coapi", "co.api"}, kContext, ContextValue);
  add("groq-api-key", R"re(\b(gsk_[A-Za-z0-9]{52})\b)re", {"gsk_"}, kSpecific);
  add("replicate-api-token", R"re(\b(r8_[A-Za-z0-9]{37})\b)re", {"r8_"}, kSpecific);
  add("perplexity-api-key", R"re(\b(pplx-[A-Za-z0-9]{48})\b)re", {"pplx-"}, kSpecific);
  add("xai-api-key", R"re(\b(xai-[A-Za-z0-9]{80})\b)re", {"xai-"}, kSpecific);
  add("mistral-api-key",
      KV(R"re(mistral[\w.-]{0,20}(?:key|token))re", R"re([A-Za-z0-9]{32})re", kEndAlnum), {"mistral"},
      kContext, ContextValue);
  add("langsmith-api-key", R"re(\b(lsv2_(?:pt|sk)_[a-f0-9]{32}_[a-f0-9]{10})\b)re", {"lsv2_"}, kSpecific);
  add("pinecone-api-key", R"re(\b(pcsk_[A-Za-z0-9_]{40,}))re", {"pcsk_"}, kSpecific);
  add("elevenlabs-api-key", R"re(\b(sk_[a-f0-9]{48})\b)re", {"sk_"}, kSpecific);
  add("nvidia-api-key", R"re(\b(nvapi-[A-Za-z0-9_-]{64}))re" + kEndB64Url, {"nvapi-"}, kSpecific);
  add("mapbox-secret-token", R"re(\b(sk\.eyJ[A-Za-z0-9_-]{50,}\.[A-Za-z0-9_-]{20,}))re", {"sk.eyj"},
      kSpecific);
  add("dropbox-access-token", R"re(\b(sl\.(?:u\.)?[A-Za-z0-9_-]{130,}))re", {"sl."}, kSpecific,
      ContextValue);

  // ---- databases and URLs with passwords (the secret is user:password) ----
  // user:password@ and the host, which the validator looks at.
  const std::string pw = R"re(:[^\s@/?#"'\\\[\]]+)@[A-Za-z0-9.-]{0,100})re";
  const std::string userinfo = R"re(([^\s:@/?#"'\\\[\]]{0,128})re" + pw;
  const std::string named_userinfo = R"re(([^\s:@/?#"'\\\[\]]{1,128})re" + pw;
  // For the set: the same up to the "@", without the counted repetitions
  // (a seventh of the set's program, compiled at every start).
  const std::string userinfo_trigger = R"re([^\s:@/?#"'\\\[\]]*:[^\s@/?#"'\\\[\]]+@)re";
  auto add_url = [&](std::string id, const std::string& scheme, std::vector<std::string> keywords, int priority,
                     const std::string& user) {
    add(std::move(id), scheme + user, std::move(keywords), priority, UserPassword, 0, scheme + userinfo_trigger);
  };
  add_url("postgres-connection-string", R"re(\b(?i:postgres(?:ql)?|pgsql)(?:\+[A-Za-z0-9]+)?://)re",
          {"postgres", "pgsql"}, kSpecific, userinfo);
  add_url("mysql-connection-string", R"re(\b(?i:mysql|mariadb)(?:\+[A-Za-z0-9]+)?://)re", {"mysql", "mariadb"},
          kSpecific, userinfo);
  add_url("mongodb-connection-string", R"re(\b(?i:mongodb)(?:\+srv)?://)re", {"mongodb"}, kSpecific, userinfo);
  add_url("redis-connection-string", R"re(\b(?i:rediss?)://)re", {"redis"}, kSpecific, userinfo);
  add_url("amqp-connection-string", R"re(\b(?i:amqps?)://)re", {"amqp"}, kSpecific, userinfo);
  add_url("url-credentials", "://", {"://"}, kGeneric, named_userinfo);

  // ---- private keys ----
  auto add_pem = [&](std::string id, const std::string& type, std::vector<std::string> keywords, int priority) {
    add(std::move(id), PemRule(type), std::move(keywords), priority, NotFilledBlock, 0, PemBegin(type));
  };
  for (const char* type : {"RSA", "EC", "DSA", "OPENSSH"}) {
    const std::string t = type;
    const std::string lower = core::ASCIILower(t);
    add_pem(lower + "-private-key", t + " PRIVATE KEY", {"-----begin " + lower + " private key-----"}, kSpecific);
  }
  add_pem("pgp-private-key-block", "PGP PRIVATE KEY BLOCK", {"-----begin pgp private key block-----"}, kSpecific);
  add_pem("private-key", "(?:[A-Z0-9]+ )*PRIVATE KEY", {"-----begin "}, kContext);

  // ---- tokens in general formats ----
  // Header and payload are JSON objects, so both begin with "ey" ({" or { ");
  // base64 with "/" and "+" and padding is seen too.
  add("jwt",
      std::string(R"re((ey[A-Za-z0-9_/+-]{10,}={0,2}\.ey[A-Za-z0-9_/+-]{10,}={0,2}\.[A-Za-z0-9_/+-]{10,}={0,2}))re") +
          R"re((?:[^A-Za-z0-9_/+=-]|$))re",
      {"ey"}, kSpecific, WebToken, 0, R"re(ey[A-Za-z0-9_/+-]{10}[A-Za-z0-9_/+=-]*\.ey[A-Za-z0-9_/+-]{10})re");
  // The same encoded once more in base64, as a whole value: base64 of "ey"
  // and a letter always begins "ZXl"; the validator decodes it.
  add("jwt-base64", R"re(\b(ZXl[A-Za-z0-9+/_-]{45,}={0,2})(?:[^A-Za-z0-9+/=_-]|$))re", {"zxl"}, kSpecific,
      WrappedWebToken, 0, R"re(\bZXl[A-Za-z0-9+/_-]{45})re");
  add("authorization-basic",
      R"re((?i:\bauthorization)\\{0,3}["']?\s*:\s*\\{0,3}["']?(?i:basic)\s+([A-Za-z0-9+/]{8,}={0,2}))re",
      {"authorization"}, kContext, BasicCredentials);
  add("bearer-token", R"re((?i:\bbearer)\s+([A-Za-z0-9_.~+/-]{20,}={0,2}))re", {"bearer"}, kGeneric,
      BearerToken);
  // The password may hold "$" (pa$$w0rd); a value that starts with it is a
  // shell variable, which the validator turns down. Continued lines count.
  add("curl-basic-auth",
      R"re(\bcurl\s(?:(?:[^\n]|\\\r?\n){0,300}?\s)?(?:-u|--user)(?:=|\s*)\\{0,3}["']?([^\s"':$\\\[\]]{1,64}:[^\s"'\\\[\]]{3,128}))re",
      {"curl"}, kContext, UserPassword, 0,
      R"re((?:-u|--user)(?:=|\s*)\\{0,3}["']?[^\s"':$\\\[\]]{1,64}:)re");
  // A credential in a header of a curl command: Authorization (Bearer,
  // Token, Basic or bare) and the API-key and token headers.
  add("curl-auth-header",
      R"re(\bcurl\s(?:(?:[^\n]|\\\r?\n){0,400}?\s)?(?:-H|--header)(?:=|[ \t]{0,5})\\{0,3}["']?)re"
      R"re((?i:authorization:[ \t]{0,5}(?:(?:bearer|token|api-?token|api-?key)[ \t]+)?|(?:x-(?:[a-z]+-)?)?(?:api-?)?(?:key|token):[ \t]{0,5}))re"
      R"re(([A-Za-z0-9_=~@.+/-]{8,}))re",
      {"curl"}, kGeneric, HeaderValue, 0,
      R"re((?:-H|--header)(?:=|[ \t]{0,5})\\{0,3}["']?(?i:authorization:|(?:x-(?:[a-z]+-)?)?(?:api-?)?(?:key|token):))re");

  // ---- credentials in configuration files ----
  // The data of a Kubernetes Secret, value by value (base64 under "data:",
  // or plain under "stringData:"), in YAML as pasted or inside JSON.
  add("kubernetes-secret-yaml",
      R"re((?:\n|\\n)[ \t]+[A-Za-z0-9_.-]+:[ \t]*\\{0,3}["']?([A-Za-z0-9+/_.-]{4,}={0,3})\\{0,3}["']?[ \t]*(?:\r?\n|\\[rn]|$))re",
      {"kind"}, kSpecific, KubernetesSecretValue, kScan,
      R"re((?i)kind:[ \t"'\\]*secret(?:[^A-Za-z0-9]|$))re");
  r.back().context = 8192;
  add("nuget-config-password",
      R"re((?i:<add\s+key=)\\{0,3}["'](?i:ClearTextPassword|Password)\\{0,3}["']\s+(?i:value=)\\{0,3}["']([^"'\\\s]{1,128})\\{0,3}["'])re",
      {"<add"}, kSpecific, NotPlaceholder, 0,
      R"re((?i:<add\s+key=)\\{0,3}["'](?i:ClearTextPassword|Password)\\{0,3}["']\s+(?i:value=)\\{0,3}["'][^"'\\\s])re");
  add("hashicorp-tf-password",
      R"re((?i:\b(?:administrator_login_)?password)[ \t]{0,4}=[ \t]{0,4}\\{0,3}"([^"\\\s]{8,64})\\{0,3}")re",
      {"administrator_login_password", "password"}, kContext, AssignedPassword);
  add("sidekiq-secret",
      R"re((?i:BUNDLE_(?:ENTERPRISE|GEMS)__CONTRIBSYS__COM))re" + kQ + kAssign + kQ +
          R"re(([a-f0-9]{8}:[a-f0-9]{8}))re" + kEndHex,
      {"bundle_enterprise__contribsys__com", "bundle_gems__contribsys__com"}, kSpecific, NotFiller);
  add("sidekiq-sensitive-url",
      R"re((?i:https?://)([a-f0-9]{8}:[a-f0-9]{8})@(?i:gems|enterprise)\.contribsys\.com)re", {"http"}, kSpecific,
      NotFiller);
  // Gem server credentials of any host, as Bundler reads them from the
  // environment (BUNDLE_GEMS__ACME__IO=user:password).
  add("bundler-credentials",
      R"re((?i:\bBUNDLE_[A-Z0-9_]*[A-Z0-9]__[A-Z0-9_]+))re" + kQ + kAssign + kQ +
          R"re(([^\s"':$\\\[\]]{1,64}:[^\s"'\\\[\]]{3,128}))re",
      {"bundle_"}, kContext, UserPassword, 0,
      R"re((?i:\bBUNDLE_[A-Z0-9_]*[A-Z0-9]__[A-Z0-9_]+))re" + kQ + kAssign + kQ +
          R"re([^\s"':$\\\[\]]+:[^\s"'\\\[\]]{3})re");

  // ---- generic assignments ----
  // A name with key, api, access, auth, secret, token or credentials in it,
  // then a value that reads random (the validator asks for entropy, mixed
  // letters and digits, and turns down names of identifiers and hashes).
  // Values may hold the symbols of generated secrets (k#8^3@x!...) after
  // their first character.
  add("generic-api-key",
      R"re((?i:secret|token|credentials?|creds|key|api|access|auth))re" + kKeyTail + kAssignGeneric +
          R"re(([A-Za-z0-9_\-+/=.~][A-Za-z0-9_\-+/=.~!@#$%^*]{9,}))re" +
          R"re((?:[^A-Za-z0-9_\-+/=.~!@#$%^*(]|$))re",
      {"secret", "token", "credential", "creds", "key", "api", "access", "auth"}, kGeneric, GenericApiKey, 0,
      // For the set: the same with a value that holds a letter and a digit
      // (the validator asks for both), which keeps the names, words and
      // counts that follow such keys in transcripts from selecting the rule.
      R"re((?i:secret|token|credentials?|creds|key|api|access|auth))re" + kKeyTail + kAssignGeneric +
          R"re([A-Za-z0-9_\-+/=.~][A-Za-z0-9_\-+/=.~!@#$%^*]*?)re"
          R"re((?:[0-9][A-Za-z0-9_\-+/=.~!@#$%^*]*[A-Za-z]|[A-Za-z][A-Za-z0-9_\-+/=.~!@#$%^*]*[0-9]))re");
  // The validator reads back to the opening of a struct printed around the
  // name (a cache entry in a log: "deleted cache: &{ID:6 Ref:... Key:...}").
  r.back().context = 128;
  // Also as an XML element (<password>value</password>).
  add("generic-password",
      R"re((?i:pass(?:word|wd|phrase)|(?:\b|_)(?:pass|pwd)(?:\b|_)))re" + kKeyTail + kQ +
          R"re((?:\s{0,4}(?:=|:=|:|=>|\?=)\s{0,4}|>))re" + kQ +
          R"re(([^\x00-\x20\x7f-\xff"'`\\<>\[\](){};,&]{6,}))re" + R"re((?:[\x00-\x20\x7f"'`\\<>\[\]){};,&]|$))re",
      {"pass", "pwd", "_pass", "_pwd"}, kGeneric, GenericPassword);
  add("generic-cli-secret",
      R"re(--(?i:[\w-]{0,30}(?:token|api-key|apikey|secret))[\w-]{0,20}\s+\\{0,3}["']?([A-Za-z0-9_\-+/=.~]{12,}))re",
      {"--"}, kGeneric, CliSecret);
  return r;
}

}  // namespace

const std::vector<Rule>& DefaultRules() {
  static const std::vector<Rule> rules = BuildRules();
  return rules;
}

}  // namespace vellumark::redact
