#pragma once
// The one masking rule for every log line, diagnostic text and error text that may hold
// a secret: "sk-" API keys, "bq_" gateway tokens, bearer tokens and the values after
// credential field names ("api_key=", "password:", "配对码：" …). The secret becomes
// "***" ("sk-***", "bq_***"); the words around it stay, so a reader still sees what
// kind of value was there.
#include <string>
#include <string_view>

namespace ostrel::core {

// Pure and total: every input gives an output, the empty text gives the empty text.
std::string redact_secrets(std::string_view text);

}  // namespace ostrel::core
