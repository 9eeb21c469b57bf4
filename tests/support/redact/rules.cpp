#include "tests/support/redact/rules.h"

namespace skeldrin::redact::testing {

namespace {

const std::string kRuleToken = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";
const std::string kFine = "github_pat_11ABCDEFG0123456789_abcdefghij";
const std::string kWeb = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIn0";
const std::string kJSON =
    "eyIucnVubmVyIjoiZXlKaFoyVnVkRWxrSWpvZ01UQXNJQ0poWjJWdWRFNWhiV1VpT2lBaWJX";

}  // namespace

std::vector<RuleRow> ruleRows() {
  return {
      {"floor.classic",
       {"token " + kRuleToken, "x " + kRuleToken},
       {"ghp_0123456789abcde", "xghp_0123456789abcdef"}},
      {"floor.fine-grained", {"pat " + kFine}, {"github_pat_0123456789012345678"}},
      {"floor.web-token", {"jwt " + kWeb}, {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkw"}},
      {"floor.bearer",
       {"Bearer abcdefghij0123456789", "token abcdefghij0123456789"},
       {"Bearer abcdefghij01234", "my_token abcdefghij0123456789"}},
      {"floor.name-value",
       {"GH_TOKEN: hunter", "adminToken: qwertyuiopasdfghjklz", "GITHUB_TOKEN=x"},
       {"GH_TOKEN=\nHOME=/home/u", "MY_GH_TOKEN=x"}},
      {"token.classic", {"x_" + kRuleToken}, {"ghp_short"}},
      {"token.fine-grained", {"x_" + kFine}, {"github_pat_short"}},
      {"token.classic-cut", {"job ghp_abcdef"}, {"ghp_abcdef and more"}},
      {"token.fine-grained-cut", {"job github_pat_11ABC"}, {"github_pat_11ABC and more"}},
      {"seams.classic", {"ghp_abcdefghij\nklmnopqrstuvwxyz0123456789"}, {"ghp_\nis a prefix"}},
      {"seams.fine-grained",
       {"github_pat_11ABCDEFG\n0123456789_abcdefghij"},
       {"github_pat_\nshort"}},
      {"seams.web-token",
       {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3\nODkwIiwibmFtZSI6IkpvaG4gRG9lIn0"},
       {"eyJ\nshort"}},
      {"seams.encoded-json", {kJSON.substr(0, 30) + "\n" + kJSON.substr(30)}, {"eyI\nshort"}},
      {"bearer.credential", {"Bearer: abcdefghij0123456789"}, {"bearer short"}},
      {"token.credential",
       {"token: abcdefghij0123456789xyz", "token=abcdefghij0123456789"},
       {"token: RunnerRegistrationFailed", "invalid token"}},
      {"name.label",
       {"password: correcthorsebatterystaple", "api_key: abc123"},
       {"password: changed", "password: not set"}},
      {"name.label-capitals", {"password: ABCDEFGHIJKLMNOP"}, {"password: RESET"}},
      {"name.assign",
       {"DB_PASSWORD=hunter2", "client_secret = abc"},
       {"DB_PASSWORD=${DB_PASSWORD}", "jsonwebtoken = \"9.2.0\""}},
      {"name.label-bracket", {"password: [hunter2, x]"}, {"password: (not set)", "password: []"}},
      {"name.assign-bracket", {"secret = {a: 1}"}, {"secret = {}"}},
      {"name.quoted",
       {"the password is \"two words\"", "password(\"hunter2\")"},
       {"the password is long"}},
      {"flag.value",
       {"mysql --password hunter2"},
       {"pass --token when asked", "--password --verbose"}},
      {"xml.element", {"<password>hunter2</password>"}, {"<user>alice</user>"}},
      {"xml.element-cdata",
       {"<password><![CDATA[hunter2]]></password>"},
       {"<user><![CDATA[x]]></user>"}},
      {"argv.flag-value.double",
       {R"(["mysql", "--password", "hunter2"])"},
       {R"(["ls", "-l", "x"])"}},
      {"argv.flag-value.single", {"['mysql', '--password', 'hunter2']"}, {"['ls', '-l', 'x']"}},
      {"header.double-quoted", {R"({"authorization": "Basic dXNlcjpw"})"}, {R"({"auth": "x"})"}},
      {"header.single-quoted", {"{'authorization': 'Basic dXNlcjpw'}"}, {"{'auth': 'x'}"}},
      {"header.bare",
       {"Authorization: Basic dXNlcjpwYXNzd29yZA==", "Authorization=s3cr3t"},
       {"authorization: denied for acme/web", "the authorization flow failed"}},
      {"cookie.value", {"Cookie: sid=s3cr3tvalue9"}, {"cookie: not set"}},
      {"link.password",
       {"https://alice:s3cret@git.example.com/x.git"},
       {"ssh://git@github.com/acme/web", "docker://alpine:3.19@sha256:" + std::string(64, 'a')}},
      {"link.long-user",
       {"https://abcdefghij0123456789@example.com"},
       {"https://alice@example.com"}},
      {"query.value", {"https://x.example/?access_token=abc123"}, {"https://x.example/?page=2"}},
      {"member.string.double", {R"({"client_secret":"abc"})"}, {R"({"client":"abc"})"}},
      {"member.number.double", {R"({"password":123456})"}, {R"({"port":8825})"}},
      {"member.bracket.double", {R"({"password":["a","b"]})"}, {R"({"ports":[1,2]})"}},
      {"member.string.single", {"{'client_secret':'abc'}"}, {"{'client':'abc'}"}},
      {"member.number.single", {"{'password':123456}"}, {"{'port':8825}"}},
      {"member.bracket.single", {"{'password':['a','b']}"}, {"{'ports':[1,2]}"}},
      {"encoded.json", {"config " + kJSON}, {"eyIshort"}},
      {"key.body",
       {"-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAabcdefghij0123456789\n-----END RSA "
        "PRIVATE "
        "KEY-----"},
       {"key.pem must start with -----BEGIN PRIVATE KEY----- and end with its END line"}},
      {"key.one-line",
       {"-----BEGIN PRIVATE KEY-----MIIEvQIBADANBgkqhkiG9w0BAQEFAASC-----END PRIVATE KEY-----"},
       {"-----BEGIN PRIVATE KEY----- -----END PRIVATE KEY-----"}},
      {"key.between",
       {"-----BEGIN PRIVATE KEY-----\nanything at all\n-----END PRIVATE KEY-----"},
       {"BEGIN PRIVATE KEY and END PRIVATE KEY"}},
      {"key.tail",
       {"MIIEowIBAAKCAQEAabcdefghij0123456789\n-----END RSA PRIVATE KEY-----"},
       {"-----END RSA PRIVATE KEY-----"}},
      {"pwd.connection", {"Server=db;User Id=sa;Pwd=hunter2"}, {"PWD=/home/u"}},
      {"pwd.before-semicolon", {"pwd=hunter2;Server=db"}, {"pwd=/home/u"}},
      {"putty.key",
       {"PuTTY-User-Key-File-3: ssh-rsa\nEncryption: none\nPrivate-Lines: 1\nAAAA\nPrivate-MAC: "
        "abc123"},
       {"expected PuTTY-User-Key-File-3: ssh-rsa in key.ppk"}},
  };
}

}  // namespace skeldrin::redact::testing
