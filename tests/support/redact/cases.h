#pragma once

// The token rules' cases, shared by the daemon's redactor tests and the app's: both programs
// must remove the same secrets from the same texts.

#include <cctype>
#include <string>
#include <vector>

namespace skeldrin::redact::testing {

struct RuleCase {
  const char* name;
  std::string in;
  std::string want;
};

inline const std::string kClassicToken =
    "ghp_" + std::string("abcdefghijklmnopqrstuvwxyz0123456789");  // 36 after the prefix

// A runner's just-in-time configuration as GitHub hands it out: base64 of a JSON object.
inline const std::string kJITConfig =
    "eyIucnVubmVyIjoiZXlKaFoyVnVkRWxrSWpvZ01UQXNJQ0poWjJWdWRFNWhiV1VpT2lBaWJXbHVhUzB4SWl3Z0luQnZi"
    "MnhKWkNJNklERjkiLCIuY3JlZGVudGlhbHMiOiJleUp6WTJobGJXVWlPaUpQUVhWMGFDSXNJbVJoZEdFaU9uc2lZMnhw"
    "Wlc1MFNXUWlPaUpoWW1NaWZYMD0ifQ==";

// What may stand between two parts of a secret: the parts go, what parts them stays.
struct Seam {
  const char* name;
  std::string text;
};

inline std::vector<Seam> seams() {
  return {
      {"a line feed", "\n"},
      {"a blank line", "\n\n"},
      {"trailing blanks before the break", "  \t\n"},
      {"a carriage return and a line feed with indentation", "\r\n    "},
      {"a line separator", "\u2028"},
      {"a paragraph separator", "\u2029"},
      {"a next-line character", "\u0085"},
      {"a form feed", "\f"},
      {"a vertical tab", "\v"},
      {"a shell continuation", "\\\n  "},
      {"an e-mail quote marker", "\n> "},
      {"nested e-mail quote markers", "\r\n>> > "},
      {"an escaped line feed", R"(\n)"},
      {"an escaped line separator", R"(\u2028)"},
      {"an encoded line feed", "%0A"},
      {"an escaped carriage return and line feed", R"(\r\n)"},
      {"an HTML line feed", "&#10;"},
      {"quote marks of concatenated strings", "\"\n  \""},
      {"shell quotes", "'\"'\"'"},
      {"typographic quotes", "\u201d \u201c"},
      {"a batch continuation", "^\r\n"},
  };
}

inline std::vector<RuleCase> ruleCases() {
  std::vector<RuleCase> cases = {
      {"empty", "", ""},
      {"classic token after the word token", "token " + kClassicToken, "token [REDACTED]"},
      {"every classic prefix",
       "gho_0123456789abcdef ghu_0123456789abcdef ghs_0123456789abcdef ghr_0123456789abcdef",
       "[REDACTED] [REDACTED] [REDACTED] [REDACTED]"},
      {"15 characters after the prefix stay", "ghp_0123456789abcde end", "ghp_0123456789abcde end"},
      {"16 characters after the prefix go", "ghp_0123456789abcdef", "[REDACTED]"},
      {"upper-case prefix is not a classic token", "GHP_0123456789abcdef", "GHP_0123456789abcdef"},
      {"prefix inside a word is not at a boundary", "xghp_0123456789abcdef",
       "xghp_0123456789abcdef"},
      {"fine-grained token", "pat github_pat_11ABCDEFG0123456789_abcdefghij end",
       "pat [REDACTED] end"},
      {"fine-grained too short", "github_pat_0123456789012345678 end",
       "github_pat_0123456789012345678 end"},
      {"bearer header in any case", "Authorization: BeArEr abcdefghij0123456789",
       "Authorization: BeArEr [REDACTED]"},
      {"bearer with 16 characters goes", "Bearer abcdefghij012345", "Bearer [REDACTED]"},
      {"bearer with 15 characters stays", "Bearer abcdefghij01234", "Bearer abcdefghij01234"},
      {"token word keeps its blanks", "TOKEN \t abcdefghij0123456789", "TOKEN \t [REDACTED]"},
      {"token inside a longer name is no word", "my_token abcdefghij0123456789",
       "my_token abcdefghij0123456789"},
      {"token then colon and a blank", "token: abcdefghij0123456789xyz", "token: [REDACTED]"},
      {"adminToken then colon", "adminToken: s3cr3t", "adminToken: [REDACTED]"},
      {"JSON adminToken keeps key and quotes", R"({"adminToken": "abc123","x":1})",
       R"({"adminToken": "[REDACTED]","x":1})"},
      {"GH_TOKEN with short value and spaces", "GH_TOKEN = 'abc'", "GH_TOKEN = '[REDACTED]'"},
      {"variable name in any case", "github_token=xyz", "github_token=[REDACTED]"},
      {"GITHUB_TOKEN assignment", "export GITHUB_TOKEN=abc", "export GITHUB_TOKEN=[REDACTED]"},
      {"prefixed name keeps its own rule", "SKELDRIN_GITHUB_TOKEN=abc def",
       "SKELDRIN_GITHUB_TOKEN=[REDACTED] def"},
      {"JIT config in environment listing", "ACTIONS_RUNNER_INPUT_JITCONFIG=eyJhbGciOi.x,rest",
       "ACTIONS_RUNNER_INPUT_JITCONFIG=[REDACTED],rest"},
      {"YAML value", "GITHUB_TOKEN: \"abc\"", "GITHUB_TOKEN: \"[REDACTED]\""},
      {"JWT keeps its signature",
       "jwt "
       "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIn0."
       "SflKxwRJSMeKKF2QT4fwpM",
       "jwt [REDACTED].SflKxwRJSMeKKF2QT4fwpM"},
      {"JWT payload under 40 stays", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkw",
       "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkw"},
      {"a marker stays a marker", "Bearer [REDACTED] and GH_TOKEN=[REDACTED]",
       "Bearer [REDACTED] and GH_TOKEN=[REDACTED]"},
      {"plain text untouched", "slot mini-1 started", "slot mini-1 started"},
      {"bearer after a no-break space", "Authorization: Bearer\u00a0abcdefghij0123456789",
       "Authorization: Bearer\u00a0[REDACTED]"},
      {"basic credentials keep the scheme",
       "Authorization: Basic dXNlcjpwYXNzd29yZA==", "Authorization: Basic [REDACTED]"},
      {"a short token in the header", "proxy-authorization: token abc123",
       "proxy-authorization: token [REDACTED]"},
      {"header without a scheme", "Authorization=s3cr3t next", "Authorization=[REDACTED] next"},
      {"header as a JSON member", R"({"Authorization":"Basic dXNlcjpw","x":1})",
       R"({"Authorization":"[REDACTED]","x":1})"},
      {"a word after authorization is no header", "the authorization flow failed",
       "the authorization flow failed"},
      {"user and password of a link", "clone https://alice:s3cret@git.example.com/x.git failed",
       "clone https://[REDACTED]@git.example.com/x.git failed"},
      {"a password holding a colon", "http://:a:b@127.0.0.1:8825/",
       "http://[REDACTED]@127.0.0.1:8825/"},
      {"a link's user alone stays", "ssh://git@github.com/acme/web",
       "ssh://git@github.com/acme/web"},
      {"a port is no password", "http://127.0.0.1:8825/api/status?x=1&y=a@b",
       "http://127.0.0.1:8825/api/status?x=1&y=a@b"},
      {"secret query parameters", "GET /cb?code=1&access_token=abc123&x=2&client_secret=zz#f",
       "GET /cb?code=1&access_token=[REDACTED]&x=2&client_secret=[REDACTED]#f"},
      {"a token member", R"({"token":"abc","expires_at":"2026-01-01"})",
       R"({"token":"[REDACTED]","expires_at":"2026-01-01"})"},
      {"a member named for a token", R"({"githubToken" : "abc def", "n": 2})",
       R"({"githubToken" : "[REDACTED]", "n": 2})"},
      {"an escaped quote inside the value", R"({"token":"ab\"cd","x":"y"})",
       R"({"token":"[REDACTED]","x":"y"})"},
      {"a literal in single quotes", "{'client_secret': 'x\"y'}",
       "{'client_secret': '[REDACTED]'}"},
      {"a member whose name only starts so stays", R"({"token_type":"bearer"})",
       R"({"token_type":"bearer"})"},
      {"an encoded configuration without its name", "jit " + kJITConfig + " end",
       "jit [REDACTED] end"},
      {"versions and words stay", "runner 2.319.1 took a token of 3 eyes",
       "runner 2.319.1 took a token of 3 eyes"},
      {"escapes without a secret stay as written", R"(name%20with%20spaces caf\u00e9 a\nb 100%)",
       R"(name%20with%20spaces caf\u00e9 a\nb 100%)"},
      {"a short prefixed word at a line's end stays with its next line", "see ghp_\nnext line",
       "see ghp_\nnext line"},

      // Encoded and split forms: a proxy or a server echoes them.
      {"a bearer token after an encoded space", "echo: Bearer%20abcdefghij0123456789 end",
       "echo: Bearer%20[REDACTED] end"},
      {"a classic token after an encoded space", "echo: Bearer%20" + kClassicToken,
       "echo: Bearer%20[REDACTED]"},
      {"a classic token after an encoded equals sign", "token%3D" + kClassicToken + "&x=1",
       "token%3D[REDACTED]&x=1"},
      {"a classic token after an encoded quote", "%22" + kClassicToken + "%22", "%22[REDACTED]%22"},
      {"a classic token after an underscore", "x_" + kClassicToken, "x_[REDACTED]"},
      {"a classic token after a digit", "1" + kClassicToken, "1[REDACTED]"},
      {"a fine-grained token after an underscore", "x_github_pat_11ABCDEFG0123456789_abcdefghij",
       "x_[REDACTED]"},
      {"a classic token after an escaped line break", R"(line\n)" + kClassicToken,
       R"(line\n[REDACTED])"},
      {"a classic token whose first letter is escaped",
       R"("\u0067hp_)" + kClassicToken.substr(4) + "\"", R"("[REDACTED]")"},
      {"an encoded authorization header", "Authorization%3A%20Bearer%20abcdefghij0123456789",
       "Authorization%3A%20Bearer%20[REDACTED]"},
      {"token and a colon without a blank", "token:abcdefghij0123456789 next",
       "token:[REDACTED] next"},
      {"a secret query parameter with an encoded name", "GET /cb?access%5Ftoken=abc123&x=2",
       "GET /cb?access%5Ftoken=[REDACTED]&x=2"},
      {"adminToken with no-break spaces around the sign", "adminToken\u00a0=\u00a0s3cr3t next",
       "adminToken\u00a0=\u00a0[REDACTED] next"},
      {"a quoted value of several words", R"(GH_TOKEN="abc def" next)",
       R"(GH_TOKEN="[REDACTED]" next)"},
      {"a single-quoted value of several words", "adminToken: 'two words' next",
       "adminToken: '[REDACTED]' next"},
      {"a token member holding a number", R"({"token":12345678901234567890,"n":1})",
       R"({"token":[REDACTED],"n":1})"},
      {"a token as a link's user without a password",
       "remote https://0123456789abcdef0123456789abcdef01234567@github.com/acme/web.git",
       "remote https://[REDACTED]@github.com/acme/web.git"},
      {"a cookie header", "Cookie: session=abc123; theme=dark", "Cookie: [REDACTED]"},
      {"a set-cookie header", "set-cookie: id=xyz; Path=/; HttpOnly\nnext",
       "set-cookie: [REDACTED]\nnext"},
      {"a private key block",
       "key -----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\nq1w=\n-----END RSA PRIVATE "
       "KEY-----\nnext",
       "key -----BEGIN RSA PRIVATE KEY-----[REDACTED]-----END RSA PRIVATE KEY-----\nnext"},
      {"a private key block cut short", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk",
       "-----BEGIN OPENSSH PRIVATE KEY-----[REDACTED]"},
      {"a classic token cut by a line break", "ghp_abcdefghij\nklmnopqrstuvwxyz0123456789 end",
       "[REDACTED]\n[REDACTED] end"},
      {"a classic token cut by an escaped line break",
       R"(ghp_abcdefghij\nklmnopqrstuvwxyz0123456789 end)", R"([REDACTED]\n[REDACTED] end)"},

      // A quoted value after the bare word token, of any length and with blanks inside.
      {"a double-quoted value after token and a colon", R"(token: "abc123" next)",
       R"(token: "[REDACTED]" next)"},
      {"a passphrase after token and an equals sign", R"(token="correct horse battery staple")",
       R"(token="[REDACTED]")"},
      {"a single-quoted value after token", "Token = 'abc' next", "Token = '[REDACTED]' next"},

      // Wrapped tokens: the break and the next line's indentation stay, the parts go.
      {"a line break right after a classic prefix", "see ghp_\n" + kClassicToken.substr(4) + " end",
       "see [REDACTED]\n[REDACTED] end"},
      {"a line break inside a classic prefix", "gh\np_" + kClassicToken.substr(4),
       "[REDACTED]\n[REDACTED]"},
      {"a line break after the first letter", "x g\nho_0123456789abcdef",
       "x [REDACTED]\n[REDACTED]"},
      {"a line break right after the fine-grained prefix",
       "github_pat_\n11ABCDEFG0123456789_abcdefghij", "[REDACTED]\n[REDACTED]"},
      {"a line break inside the fine-grained prefix", "github_\npat_11ABCDEFG0123456789_abcdefghij",
       "[REDACTED]\n[REDACTED]"},
      {"an indented continuation", "ghp_abcdefghij\n    klmnopqrstuvwxyz0123456789 end",
       "[REDACTED]\n    [REDACTED] end"},
      {"a carriage return alone", "ghp_abcdefghij\rklmnopqrstuvwxyz0123456789 end",
       "[REDACTED]\r[REDACTED] end"},
      {"a prefix at a line's end before a short word stays", "ghp_\n  see the docs",
       "ghp_\n  see the docs"},

      {"a PGP private key block",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBGVzZXJ0ZXN0AQgAxyz\n=Ab1c\n"
       "-----END PGP PRIVATE KEY BLOCK-----\nnext",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----[REDACTED]-----END PGP PRIVATE KEY BLOCK-----\nnext"},

      // Common names of secrets, with a colon or an equals sign, whatever the value's length.
      {"a password after a colon", "password: hunter2 next", "password: [REDACTED] next"},
      {"passwd", "passwd=s3cr3t", "passwd=[REDACTED]"},
      {"a secret", "secret: a1b2c3", "secret: [REDACTED]"},
      {"a client secret in upper case", "CLIENT_SECRET=abc123 next",
       "CLIENT_SECRET=[REDACTED] next"},
      {"an access token", "access_token: abc123", "access_token: [REDACTED]"},
      {"an API key", "api_key=abc123, x-api-key: def456",
       "api_key=[REDACTED], x-api-key: [REDACTED]"},
      {"any name ending in _TOKEN", "NPM_TOKEN=abc123", "NPM_TOKEN=[REDACTED]"},
      {"an exported password", "export PASSWORD=hunter2", "export PASSWORD=[REDACTED]"},
      {"a quoted password of several words", R"(db.password = "two words" next)",
       R"(db.password = "[REDACTED]" next)"},

      // Ordinary words after such names say how the secret stands; they stay.
      {"a cookie that is not set", "cookie: not set", "cookie: not set"},
      {"a cookie set after one that is not, on one line",
       "Cookie: none set-cookie: sid=s3cr3tvalue9", "Cookie: none set-cookie: [REDACTED]"},
      {"authorization denied", "authorization: denied for acme/web",
       "authorization: denied for acme/web"},
      {"16 characters after the word token go, words or not", "invalid token verification-required",
       "invalid token [REDACTED]"},
      {"a password that is not set", "password: not set", "password: not set"},
      {"a required secret", "Secret: required.", "Secret: required."},
      {"no API key", "api_key: none", "api_key: none"},
      {"prose naming a key header",
       "key.pem must start with -----BEGIN PRIVATE KEY----- and end with its END line",
       "key.pem must start with -----BEGIN PRIVATE KEY----- and end with its END line"},
      {"a key header on its own line before prose",
       "expected -----BEGIN RSA PRIVATE KEY-----\nnot found in key.pem",
       "expected -----BEGIN RSA PRIVATE KEY-----\nnot found in key.pem"},

      // A value after a secret's name is judged by its look: one word of prose stays ...
      {"a changed password", "password: changed", "password: changed"},
      {"a rotated secret", "secret: rotated", "secret: rotated"},
      {"a pending authorization", "authorization: pending", "authorization: pending"},
      {"one of the five names before prose", "GITHUB_TOKEN: see docs",
       "GITHUB_TOKEN: [REDACTED] docs"},
      {"an error's name after the word token", "token: RunnerRegistrationFailed",
       "token: RunnerRegistrationFailed"},
      {"a secret in a sentence", "a secret: the answer", "a secret: the answer"},
      {"a library's message", "libsecret: Cannot create an item in a locked collection",
       "libsecret: Cannot create an item in a locked collection"},
      {"a capitalised word and a full stop", "Password: Changed.", "Password: Changed."},
      {"a flag before prose", "pass --token when asked", "pass --token when asked"},
      // ... anything else goes, whatever word it begins with.
      {"a status word with symbols and digits", "password=Invalid!2024", "password=[REDACTED]"},
      {"words joined by dots", "secret: Wrong.Horse.Battery", "secret: [REDACTED]"},
      {"a status word before a semicolon", "api_key=none;x9f8g7", "api_key=[REDACTED]"},
      {"a status word with a digit after a colon", "password: Invalid!2024 next",
       "password: [REDACTED] next"},
      {"a word after an equals sign is assigned", "password=changed", "password=[REDACTED]"},
      {"a camel-case value after a name", "password: HunterTwo2", "password: [REDACTED]"},

      // Every way of giving a value.
      {"a hash's arrow", "password => 'hunter2', next", "password => '[REDACTED]', next"},
      {"a bare value after an arrow", "secret => hunter2, next", "secret => [REDACTED], next"},
      {"a colon and an equals sign", "password := hunter2", "password := [REDACTED]"},
      {"a conditional assignment", "DB_PASSWORD ?= hunter2", "DB_PASSWORD ?= [REDACTED]"},
      {"a flag and a blank", "mysql --password hunter2 -h db", "mysql --password [REDACTED] -h db"},
      {"a flag named for a token", "login --with-token abc123 done",
       "login --with-token [REDACTED] done"},
      {"a flag and a quoted value", "--api-key 'two words' next", "--api-key '[REDACTED]' next"},
      {"an XML element", "<password>hunter2</password>", "<password>[REDACTED]</password>"},
      {"an XML element with attributes", R"(<ApiKey id="1">abc 123</ApiKey>)",
       R"(<ApiKey id="1">[REDACTED]</ApiKey>)"},
      {"an XML token element", "<token>abc</token>", "<token>[REDACTED]</token>"},
      {"an AWS secret key", "AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY next",
       "AWS_SECRET_ACCESS_KEY=[REDACTED] next"},
      {"a MySQL password", "MYSQL_PWD=hunter2 mysql", "MYSQL_PWD=[REDACTED] mysql"},
      {"a passphrase", "GPG_PASSPHRASE: 'a b c'", "GPG_PASSPHRASE: '[REDACTED]'"},
      {"a private key's variable", "SSH_PRIVATE_KEY=abc123", "SSH_PRIVATE_KEY=[REDACTED]"},
      {"an API key named in words", "API key: abc123 next", "API key: [REDACTED] next"},
      {"a secret key named in words", "secret key = 'abc'", "secret key = '[REDACTED]'"},
      {"a query parameter named for a password", "GET /db?user=x&db_pwd=s3cr3t&y=1",
       "GET /db?user=x&db_pwd=[REDACTED]&y=1"},
      {"the working folder is no password", "PWD=/srv/app OLDPWD=/tmp", "PWD=/srv/app OLDPWD=/tmp"},
      {"an access key's id is no secret", "AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE",
       "AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE"},
      {"a quoted value after token is", "token is 'abc123'", "token is '[REDACTED]'"},
      {"a double-quoted value after token was", R"(the token was "two words")",
       R"(the token was "[REDACTED]")"},
      {"a quoted value in a call", R"(token("abc123"))", R"(token("[REDACTED]"))"},
      {"a setter's quoted value", "setPassword('hunter2')", "setPassword('[REDACTED]')"},
      {"backticks after token", "token: `abc123` next", "token: `[REDACTED]` next"},
      {"backticks after a name", "GH_TOKEN=`abc`", "GH_TOKEN=[REDACTED]"},
      {"typographic double quotes", "token: \u201cabc123\u201d next",
       "token: \u201c[REDACTED]\u201d next"},
      {"typographic single quotes", "token \u2018abc123\u2019", "token \u2018[REDACTED]\u2019"},
      {"typographic quotes after is", "the password is \u201chunter2\u201d",
       "the password is \u201c[REDACTED]\u201d"},
      {"an HTML-escaped quoted value", "password=&quot;hunter2&quot;", "password=[REDACTED]"},

      // Key blocks from BEGIN to END, however they are laid out.
      {"an indented key block",
       "key: |\n  -----BEGIN RSA PRIVATE KEY-----\n  MIIEowIBAAKCAQEA\n  q1w=\n  -----END RSA "
       "PRIVATE KEY-----\nnext",
       "key: |\n  -----BEGIN RSA PRIVATE KEY-----[REDACTED]-----END RSA PRIVATE KEY-----\nnext"},
      {"a key block on one line",
       "-----BEGIN OPENSSH PRIVATE KEY----- b3BlbnNzaC1rZXktdjEAAAAA -----END OPENSSH PRIVATE "
       "KEY----- next",
       "-----BEGIN OPENSSH PRIVATE KEY-----[REDACTED]-----END OPENSSH PRIVATE KEY----- next"},
      {"a key block with carriage returns",
       "-----BEGIN RSA PRIVATE KEY-----\rMIIEowIBAAKCAQEA\rq1w=\r-----END RSA PRIVATE KEY-----\rn",
       "-----BEGIN RSA PRIVATE KEY-----[REDACTED]-----END RSA PRIVATE KEY-----\rn"},
      {"a key block with a short line",
       "-----BEGIN PRIVATE KEY-----\r\nq1w=\r\n-----END PRIVATE KEY-----",
       "-----BEGIN PRIVATE KEY-----[REDACTED]-----END PRIVATE KEY-----"},
      {"a quoted key block in an e-mail",
       "> -----BEGIN EC PRIVATE KEY-----\n> MHcCAQEEIBkg4LVWM9nuwNSk\n> -----END EC PRIVATE "
       "KEY-----",
       "> -----BEGIN EC PRIVATE KEY-----[REDACTED]-----END EC PRIVATE KEY-----"},
      {"an encrypted key block",
       "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFHDBOBgkqhkiG9w0BBQ0w\n-----END ENCRYPTED "
       "PRIVATE KEY-----",
       "-----BEGIN ENCRYPTED PRIVATE KEY-----[REDACTED]-----END ENCRYPTED PRIVATE KEY-----"},
      {"a PGP secret key block",
       "-----BEGIN PGP SECRET KEY BLOCK-----\nVersion: GnuPG v2\n\nlQOYBGVzZXJ0ZXN0AQgAxyz\n=Ab1c\n"
       "-----END PGP SECRET KEY BLOCK-----\nnext",
       "-----BEGIN PGP SECRET KEY BLOCK-----[REDACTED]-----END PGP SECRET KEY BLOCK-----\nnext"},
      {"a key block in a JSON string",
       R"({"key":"-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\n-----END RSA PRIVATE KEY-----\n"})",
       R"({"key":"-----BEGIN RSA PRIVATE KEY-----[REDACTED]-----END RSA PRIVATE KEY-----\n"})"},
      {"a PuTTY key",
       "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: eddsa-key-20240101\n"
       "Public-Lines: 2\nAAAAC3NzaC1lZDI1NTE5AAAAIGhvc3Qta2V5\nLWV4YW1wbGU=\nPrivate-Lines: 1\n"
       "AAAAIHNlY3JldC1rZXktbWF0ZXJpYWwtaGVyZQ==\nPrivate-MAC: 0b9e2a1f3c4d5e6f\nnext",
       "PuTTY-User-Key-File-3: ssh-ed25519[REDACTED]\nnext"},
      {"a PuTTY key with carriage returns, cut short",
       "PuTTY-User-Key-File-2: ssh-rsa\r\nEncryption: none\r\nPrivate-Lines: 1\r\nAAAAIHNlY3Jl",
       "PuTTY-User-Key-File-2: ssh-rsa[REDACTED]"},
      {"prose naming a PuTTY key", "expected PuTTY-User-Key-File-3: ssh-rsa in key.ppk",
       "expected PuTTY-User-Key-File-3: ssh-rsa in key.ppk"},

      // A token's first letter escaped another way.
      {"an HTML entity", "&#103;hp_" + kClassicToken.substr(4) + " end", "[REDACTED] end"},
      {"a hexadecimal HTML entity", "&#x67;hp_" + kClassicToken.substr(4), "[REDACTED]"},
      {"a C escape", R"(\x67hp_)" + kClassicToken.substr(4), "[REDACTED]"},
      {"an encoded percent sign", "%2567hp_" + kClassicToken.substr(4), "[REDACTED]"},
      {"an HTML entity escaped again", "&amp;#103;hp_" + kClassicToken.substr(4), "[REDACTED]"},
      {"a C escape percent-encoded", "%5Cx67hp_" + kClassicToken.substr(4), "[REDACTED]"},

      // A token's head that the text's end cuts off (a job name a line feed split): it goes
      // however short.
      {"a job name's classic head", "build ghp_abcdefghij", "build [REDACTED]"},
      {"a head and trailing blanks", "deploy gho_abcdef  ", "deploy [REDACTED]  "},
      {"a fine-grained head", "job github_pat_11ABCDEFG0", "job [REDACTED]"},
      {"a prefix alone at the end stays", "see ghp_", "see ghp_"},

      // A value that opens with a bracket goes to its matching close, whatever it holds.
      {"an array after a member", R"({"password": ["hunter2XyZq"]})",
       R"({"password": [REDACTED]})"},
      {"an array after an assignment", R"(password = ["hunter2XyZq", "x"] next)",
       "password = [REDACTED] next"},
      {"a shell array", R"(GITHUB_TOKEN=("hunter2XyZq") next)", "GITHUB_TOKEN=[REDACTED] next"},
      {"an object after a member", R"({"client_secret": {"value": "hunter2XyZq"}, "n": 1})",
       R"({"client_secret": [REDACTED], "n": 1})"},
      {"nested brackets and a close inside a string",
       R"({"token": [["a]b", {"c": "hunter2XyZq"}]], "n": 1})", R"({"token": [REDACTED], "n": 1})"},
      {"an array over lines", "\"password\": [\n  \"hunter2XyZq\"\n],\n\"n\": 1",
       "\"password\": [REDACTED],\n\"n\": 1"},
      {"an array cut short", R"(password: ["hunter2XyZq", "x)", "password: [REDACTED]"},
      {"a word in brackets assigned", "password=(hunter) next", "password=[REDACTED] next"},
      {"a word in an array of a member", R"({"password": ["reset"]})",
       R"({"password": [REDACTED]})"},
      {"prose in brackets after a colon", "password: (not set)", "password: (not set)"},
      {"a CDATA section in an element", "<password><![CDATA[hunter2 XyZq]]></password>",
       "<password>[REDACTED]</password>"},
      {"an argument vector", R"(["mysql", "--password", "hunter2XyZq", "-h", "db"])",
       R"(["mysql", "--password", "[REDACTED]", "-h", "db"])"},
      {"an argument vector in single quotes", "['mysql', '--password', 'hunter2XyZq']",
       "['mysql', '--password', '[REDACTED]']"},

      // Escapes of every kind the text may carry.
      {"a C octal escape", R"(\147hp_)" + kClassicToken.substr(4), "[REDACTED]"},
      {"a named HTML reference", "ghp&lowbar;" + kClassicToken.substr(4), "[REDACTED]"},
      {"a long named HTML reference", "ghp&UnderBar;" + kClassicToken.substr(4) + " end",
       "[REDACTED] end"},
      {"a named reference for a sign", "GH_TOKEN&equals;abc123 next",
       "GH_TOKEN&equals;[REDACTED] next"},
      {"a numeric reference without its semicolon", "&#103hp_" + kClassicToken.substr(4),
       "[REDACTED]"},

      // One word of prose after a name, in any case, hyphenated, accented or counted, stays.
      {"a word in capitals", "password: RESET", "password: RESET"},
      {"a hyphenated word", "password: reset-required", "password: reset-required"},
      {"a number of things", "Password: 3 attempts left", "Password: 3 attempts left"},
      {"a name in bold", "**Password:** not set", "**Password:** not set"},
      {"an accented word", "password: r\u00e9initialis\u00e9", "password: r\u00e9initialis\u00e9"},
      {"a capitalised accented word", "Secret: \u00c9chou\u00e9.", "Secret: \u00c9chou\u00e9."},
      // ... and what is no word goes.
      {"capitals and digits", "password: RESET2024 next", "password: [REDACTED] next"},
      {"a long number", "password: 123456 next", "password: [REDACTED] next"},
      {"a value in bold", "**Password:** hunter2!", "**Password:** [REDACTED]"},
  };
  // What sits between a secret and what names it: terminal codes, stamped line heads, a
  // document's structure.
  const std::string esc = "\x1b";
  const std::string value = "v4lue-S3cret-99xq";
  const std::string stamp = "2024-05-01T10:00:00.1234567Z ";
  const std::vector<RuleCase> between = {
      {"a token after a colour", esc + "[32m" + kClassicToken + esc + "[0m",
       esc + "[32m[REDACTED]" + esc + "[0m"},
      {"a token in grep's colours",
       esc + "[01;31m" + esc + "[K" + kClassicToken + esc + "[m" + esc + "[K",
       esc + "[01;31m" + esc + "[K[REDACTED]" + esc + "[m" + esc + "[K"},
      {"a token after a 256-colour code", esc + "[38;5;196m" + kClassicToken,
       esc + "[38;5;196m[REDACTED]"},
      {"a token after a truecolor code", esc + "[38;2;255;0;0m" + kClassicToken,
       esc + "[38;2;255;0;0m[REDACTED]"},
      {"a token after an 8-bit CSI", "\u009b1m" + kClassicToken, "\u009b1m[REDACTED]"},
      {"a fine-grained token in bold", esc + "[1mgithub_pat_11ABCDEFG0123456789_abcdefghij",
       esc + "[1m[REDACTED]"},
      {"a token after a window title", esc + "]0;build" + "\x07" + kClassicToken,
       esc + "]0;build\x07[REDACTED]"},
      {"a token in a terminal link",
       esc + "]8;;https://x.example\x1b\\" + kClassicToken + esc + "]8;;\x1b\\",
       esc + "]8;;https://x.example\x1b\\[REDACTED]" + esc + "]8;;\x1b\\"},
      {"a colour inside a token", "ghp_abcdefghij" + esc + "[1mklmnopqrstuvwxyz0123456789",
       "[REDACTED]" + esc + "[1m[REDACTED]"},
      {"a member in jq's colours",
       esc + "[1;39m{" + esc + "[0m" + esc + "[34;1m\"token\"" + esc + "[0m" + esc +
           "[1;39m:" + esc + "[0;32m\"" + value + "\"" + esc + "[0m",
       esc + "[1;39m{" + esc + "[0m" + esc + "[34;1m\"token\"" + esc + "[0m" + esc +
           "[1;39m:" + esc + "[0;32m\"[REDACTED]\"" + esc + "[0m"},
      {"a name, a colour and its value", "GH_TOKEN=" + esc + "[33m" + value,
       "GH_TOKEN=" + esc + "[33m[REDACTED]"},
      {"a token in a terminal link's address",
       esc + "]8;;https://x.example/?token=" + value + "\x1b\\docs" + esc + "]8;;\x1b\\",
       esc + "]8;;https://x.example/?token=[REDACTED]\x1b\\docs" + esc + "]8;;\x1b\\"},
      {"a character's byte is no 8-bit CSI", "caf\u00e9 \u201bnote\u201b",
       "caf\u00e9 \u201bnote\u201b"},
      {"a token wrapped over stamped lines",
       stamp + "ghp_R7mK2xQ9vL4nP8sW\n" + stamp + "3zT6yB1cF5hJ0dG2aE4u",
       stamp + "[REDACTED]\n" + stamp + "[REDACTED]"},
      {"a token wrapped over debug lines",
       "##[debug]ghp_R7mK2xQ9vL4nP8sW\n##[debug]3zT6yB1cF5hJ0dG2aE4u",
       "##[debug][REDACTED]\n##[debug][REDACTED]"},
      {"a whole token before a stamped line keeps it",
       stamp + kClassicToken + "\n" + stamp + "next", stamp + "[REDACTED]\n" + stamp + "next"},
      {"a YAML literal block", "token: |\n  " + value + "\nnext: 1",
       "token: |\n  [REDACTED]\nnext: 1"},
      {"a YAML folded block",
       "db:\n  password: >-\n    " + value + "\n    " + value + "\n  host: x",
       "db:\n  password: >-\n    [REDACTED]\n    [REDACTED]\n  host: x"},
      {"a list item's name and value", "env:\n  - name: GITHUB_TOKEN\n    value: " + value,
       "env:\n  - name: GITHUB_TOKEN\n    value: [REDACTED]"},
      {"a YAML anchor", "password: &pw " + value, "password: [REDACTED] [REDACTED]"},
      {"a TOML multi-line string", "password = \"\"\"\n" + value + "\n\"\"\"\nuser = \"x\"",
       "password = \"\"\"\n[REDACTED]\n\"\"\"\nuser = \"x\""},
      {"fish's set", "set -gx GITHUB_TOKEN " + value, "set -gx GITHUB_TOKEN [REDACTED]"},
      {"PHP's var_dump", "[\"password\"]=>\n  string(17) \"" + value + "\"",
       "[\"password\"]=>\n  string(17) \"[REDACTED]\""},
      {"a connection string's Pwd", "Server=db;Uid=sa;Pwd=" + value + ";Encrypt=true",
       "Server=db;Uid=sa;Pwd=[REDACTED];Encrypt=true"},
      {"a shell's PWD is a folder", "PWD=/home/runner/work", "PWD=/home/runner/work"},
      {"an XML key and value", "<add key=\"ClearTextPassword\" value=\"" + value + "\" />",
       "<add key=\"ClearTextPassword\" value=\"[REDACTED]\" />"},
      {"structure that names no secret stays",
       "- name: CI\n  value: true\nnote: |\n  all good\nset -gx EDITOR vim",
       "- name: CI\n  value: true\nnote: |\n  all good\nset -gx EDITOR vim"},
      {"a key's body without its BEGIN line",
       "MIIEpAIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun\n"
       "VTLw7onLRnrq0/IzW7yWR7QkrmBL7jTKEn5u+qKhbwKfBstIs+bMY2Zkp18gnTxK\nq1w=\n"
       "-----END RSA PRIVATE KEY-----",
       "[REDACTED]\n[REDACTED]\n[REDACTED]\n-----END RSA PRIVATE KEY-----"},
      {"a cut key's body under timestamps",
       stamp + "VTLw7onLRnrq0/IzW7yWR7QkrmBL7jTKEn5u+qKhbwKfBstIs+bMY2Zkp18gnTxK\n" + stamp +
           "q1w=\n" + stamp + "-----END OPENSSH PRIVATE KEY-----",
       stamp + "[REDACTED]\n" + stamp + "[REDACTED]\n" + stamp +
           "-----END OPENSSH PRIVATE KEY-----"},
      {"a long word in capitals is a value", "adminToken: XKCDCORRECTHORSEBATTERY",
       "adminToken: [REDACTED]"},
      {"a run of one capital", "secret: ZZZZZZZZZZZZZZZZZZZZZZZZ", "secret: [REDACTED]"},
      {"the alphabet in capitals", "client_secret: ABCDEFGHIJKLMNOPQRST",
       "client_secret: [REDACTED]"},
      {"a status word stays", "password: MISSING", "password: MISSING"},
      {"but not after one of the five names", "GITHUB_TOKEN: MISSING", "GITHUB_TOKEN: [REDACTED]"},
      // A token a tool wraps behind the prefix it writes on every line it passes on.
      {"a token behind a compose service's prefix",
       "web-1  | ghp_abcdefghij\nweb-1  | klmnopqrstuvwxyz0123456789",
       "web-1  | [REDACTED]\nweb-1  | [REDACTED]"},
      {"a token behind a pod's prefix",
       "[pod/runner-7f9c4/runner] ghp_abcdefghij\n[pod/runner-7f9c4/runner] "
       "klmnopqrstuvwxyz0123456789",
       "[pod/runner-7f9c4/runner] [REDACTED]\n[pod/runner-7f9c4/runner] [REDACTED]"},
      {"a token behind a workflow command",
       "::debug::ghp_abcdefghij\n::debug::klmnopqrstuvwxyz0123456789",
       "::debug::[REDACTED]\n::debug::[REDACTED]"},
      {"a token behind syslog's stamps, other digits on the next line",
       "Dec 18 07:45:31 host app[4242]: ghp_abcdefghij\nDec 18 07:45:32 host app[4242]: "
       "klmnopqrstuvwxyz0123456789",
       "Dec 18 07:45:31 host app[4242]: [REDACTED]\nDec 18 07:45:32 host app[4242]: [REDACTED]"},
      {"a whole token behind a prefix leaves the next line's words",
       "web-1  | " + kClassicToken + "\nweb-1  | Starting the job",
       "web-1  | [REDACTED]\nweb-1  | Starting the job"},
      {"lines of a prefix without a token stay", "web-1  | ghp_ is a prefix\nweb-1  | of a token",
       "web-1  | ghp_ is a prefix\nweb-1  | of a token"},
      // A workflow's expression after one of the five names loses its first word, as the five
      // rules take it.
      {"a workflow's expression", "GH_TOKEN: ${{ secrets.GH_TOKEN }}",
       "GH_TOKEN: [REDACTED] secrets.GH_TOKEN }}"},
      {"a workflow expression after an equals sign", "env:\n  - GH_TOKEN=${{ secrets.GH_TOKEN }}",
       "env:\n  - GH_TOKEN=[REDACTED] secrets.GH_TOKEN }}"},
      {"an escaped workflow", "{\"body\": \"env:\\n  GH_TOKEN: ${{ secrets.GH_TOKEN }}\\n\"}",
       "{\"body\": \"env:\\n  GH_TOKEN: [REDACTED] secrets.GH_TOKEN }}\\n\"}"},
      {"a status word in capitals stays", "password: NONE", "password: NONE"},
  };
  cases.insert(cases.end(), between.begin(), between.end());
  const std::string head = kClassicToken.substr(0, 14);
  const std::string tail = kClassicToken.substr(14);
  for (const auto& seam : seams()) {
    cases.push_back({seam.name, "x " + head + seam.text + tail + " end",
                     "x [REDACTED]" + seam.text + "[REDACTED] end"});
  }
  cases.push_back({"a token over three lines", "ghp_abcdefghij\nklmnopqrstuv\n  wxyz0123456789 end",
                   "[REDACTED]\n[REDACTED]\n  [REDACTED] end"});
  cases.push_back({"a fine-grained token cut by a blank line",
                   "github_pat_11ABCDEFG0\n\n123456789_abcdefghij end",
                   "[REDACTED]\n\n[REDACTED] end"});
  cases.push_back({"a whole token before a line takes no word of it", kClassicToken + "\nnext line",
                   "[REDACTED]\nnext line"});
  // A key block under whatever each of its lines carries before it ("{}" is the line's number).
  const std::pair<const char*, std::string> prefixes[] = {
      {"a job log's timestamps", "2024-05-01T10:00:00.1234567Z "},
      {"a comment", "# "},
      {"a line comment", "// "},
      {"a block comment", " * "},
      {"line numbers", "{}: "},
      {"a listing's line numbers", "  {} | "},
      {"a runner diagnostic log", "[2024-05-01 10:00:00Z INFO ProcessInvokerWrapper] "},
      {"nothing", ""},
  };
  for (const auto& [name, prefix] : prefixes) {
    int line = 0;
    auto at = [&, &prefix = prefix] {
      std::string p = prefix;
      if (const size_t mark = p.find("{}"); mark != std::string::npos)
        p.replace(mark, 2, std::to_string(++line));
      return p;
    };
    const std::string first = at();
    std::string text = first + "-----BEGIN RSA PRIVATE KEY-----\n";
    for (const char* body : {"MIIEowIBAAKCAQEA\n", "q1w=\n", "-----END RSA PRIVATE KEY-----\nnext"})
      text += at() + body;
    cases.push_back({name, text,
                     first + "-----BEGIN RSA PRIVATE KEY-----[REDACTED]-----END RSA PRIVATE "
                             "KEY-----\nnext"});
    line = 0;
    const std::string prose = at() + "see -----BEGIN RSA PRIVATE KEY-----\n";
    const std::string next = at() + "below for the format\n";
    cases.push_back({name, prose + next, prose + next});
  }
  cases.push_back(
      {"a key block as a JSON array of lines",
       R"(["-----BEGIN RSA PRIVATE KEY-----",)"
       "\n  "
       R"("MIIEowIBAAKCAQEA", "q1w=", "-----END RSA PRIVATE KEY-----"])",
       R"(["-----BEGIN RSA PRIVATE KEY-----[REDACTED]-----END RSA PRIVATE KEY-----"])"});
  cases.push_back({"a key block of short lines under timestamps",
                   "2024-05-01T10:00:00.1Z -----BEGIN EC PRIVATE KEY-----\n2024-05-01T10:00:00.2Z "
                   "q1w=\n2024-05-01T10:00:00.3Z -----END EC PRIVATE KEY-----",
                   "2024-05-01T10:00:00.1Z -----BEGIN EC PRIVATE KEY-----[REDACTED]-----END EC "
                   "PRIVATE KEY-----"});
  cases.push_back({"prose after a header, then a hash",
                   "expected -----BEGIN RSA PRIVATE KEY----- at line 1 of key.pem\ncommit "
                   "9fceb02d0ae598e95dc970b74767f19372d61af8",
                   "expected -----BEGIN RSA PRIVATE KEY----- at line 1 of key.pem\ncommit "
                   "9fceb02d0ae598e95dc970b74767f19372d61af8"});
  cases.push_back({"prose naming both lines on one line",
                   "the file must hold -----BEGIN PRIVATE KEY----- to -----END PRIVATE KEY-----",
                   "the file must hold -----BEGIN PRIVATE KEY----- to -----END PRIVATE KEY-----"});
  cases.push_back({"an SSH2 key block",
                   "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nComment: \"rsa-key-20240101\"\n"
                   "P2/56wAAAi4AAAA3\nq1w=\n---- END SSH2 ENCRYPTED PRIVATE KEY ----\nnext",
                   "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----[REDACTED]---- END SSH2 ENCRYPTED "
                   "PRIVATE KEY ----\nnext"});
  return cases;
}

// A secret held by value (the daemon's admin token), and texts that carry it.
inline const std::string kHeldSecret = "Qm9va2tlZXBlci1hZG1pbi10b2tlbi12YWx1ZS0wMTI";
// A held secret beyond ASCII, held beside it.
inline const std::string kUnicodeHeldSecret =
    "Gr\u00fc\u00dfe-\u03a9mega-\u043f\u0430\u0440\u043e\u043b\u044c-42";
inline const std::vector<std::string> kHeldSecrets = {kHeldSecret, kUnicodeHeldSecret};

inline std::vector<RuleCase> heldCases() {
  const std::string head = kHeldSecret.substr(0, 20);
  const std::string tail = kHeldSecret.substr(20);
  auto lower = [](std::string s) {
    for (char& c : s)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  auto upper = [](std::string s) {
    for (char& c : s)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  std::vector<RuleCase> cases = {
      {"split by a line feed", "admin " + head + "\n" + tail + " end",
       "admin [REDACTED]\n[REDACTED] end"},
      {"split by a carriage return, a line feed and indentation", head + "\r\n    " + tail,
       "[REDACTED]\r\n    [REDACTED]"},
      {"split by an escaped line feed", R"({"e":")" + head + R"(\n)" + tail + R"("})",
       R"({"e":"[REDACTED]\n[REDACTED]"})"},
      {"a part of eight characters or more goes alone too", head + "\nsomething else",
       "[REDACTED]\nsomething else"},
      {"lower-cased", "x " + lower(kHeldSecret) + " y", "x [REDACTED] y"},
      {"upper-cased and split", upper(head) + "\n" + upper(tail), "[REDACTED]\n[REDACTED]"},
      {"its first character percent-encoded", "%51" + kHeldSecret.substr(1), "[REDACTED]"},
      {"its first character encoded twice", "%2551" + kHeldSecret.substr(1), "[REDACTED]"},
      {"its first character as an HTML entity", "&#81;" + kHeldSecret.substr(1), "[REDACTED]"},
      {"its first character as a hexadecimal HTML entity", "&#x51;" + kHeldSecret.substr(1),
       "[REDACTED]"},
      {"its first character as a C escape", R"(\x51)" + kHeldSecret.substr(1), "[REDACTED]"},
      {"its first character as a JSON escape", R"(\u0051)" + kHeldSecret.substr(1), "[REDACTED]"},
      {"over three lines", head + "\n" + tail.substr(0, 10) + "\n" + tail.substr(10),
       "[REDACTED]\n[REDACTED]\n[REDACTED]"},
      {"parted by a blank", "x " + head + " " + tail + " y", "x [REDACTED] [REDACTED] y"},
      {"parted by blanks and a tab", head + " \t " + tail, "[REDACTED] \t [REDACTED]"},
      // A line cut off at its end (a job name a line feed split) leaves the secret's head.
      {"its head at the end of a text", "job " + head, "job [REDACTED]"},
      {"its head before trailing blanks", "job " + kHeldSecret.substr(0, 8) + " \t",
       "job [REDACTED] \t"},
      {"a head shorter than eight characters stays", "job " + kHeldSecret.substr(0, 7),
       "job " + kHeldSecret.substr(0, 7)},
      {"beyond ASCII, upper-cased",
       "x GR\u00dc\u1e9eE-\u03a9MEGA-\u041f\u0410\u0420\u041e\u041b\u042c-42 y", "x [REDACTED] y"},
      {"beyond ASCII, lower-cased and split",
       "gr\u00fc\u00dfe-\u03c9mega-\n\u043f\u0430\u0440\u043e\u043b\u044c-42",
       "[REDACTED]\n[REDACTED]"},
  };
  const std::string stamp = "2024-05-01T10:00:00.1234567Z ";
  const std::vector<RuleCase> between = {
      {"after a colour", "\x1b[31m" + kHeldSecret + "\x1b[0m", "\x1b[31m[REDACTED]\x1b[0m"},
      {"a colour inside", head + "\x1b[1m" + tail, "[REDACTED]\x1b[1m[REDACTED]"},
      {"an erase code inside", head + "\x1b[K" + tail, "[REDACTED]\x1b[K[REDACTED]"},
      {"an 8-bit CSI inside", head + "\u009b0m" + tail, "[REDACTED]\u009b0m[REDACTED]"},
      {"wrapped over stamped lines", stamp + head + "\n" + stamp + tail,
       stamp + "[REDACTED]\n" + stamp + "[REDACTED]"},
  };
  cases.insert(cases.end(), between.begin(), between.end());
  for (const auto& seam : seams())
    cases.push_back({seam.name, "x " + head + seam.text + tail + " end",
                     "x [REDACTED]" + seam.text + "[REDACTED] end"});
  return cases;
}

}  // namespace skeldrin::redact::testing
