#pragma once

#include <QString>

// A named style a dictation can be rewritten in ("Professional", "Email",
// ...): its instruction text is what the rewrite prompts insert as the
// target style. A plain value; tones are referred to by `id` everywhere,
// equality compares every field. The built-in tables and the registry of the
// user's tones belong to the tones' owner, not to the text processing.
struct RewriteTone {
    QString id;
    QString name;
    QString iconName;
    QString tonePrompt;
    QString summary;
    bool isBuiltIn = false;

    bool operator==(const RewriteTone&) const = default;
};
