#pragma once

// The module's entry: InverseTextNormalizer::normalize(text, languageCode)
// writes spoken numbers, dates, times, amounts and the like in written form
// for English and French and lists the changes it made. Pure and thread-safe;
// it never fails and an unsupported language leaves the text as it is.

#include "itn/itn_types.h"
#include "itn/number_parser.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace itn {

struct ITNResult {
    QString text;
    QList<ITNChange> changes;
};

class InverseTextNormalizer {
public:
    explicit InverseTextNormalizer(const ITNConfig& config);

    static ITNResult normalize(const QString& text, const std::optional<QString>& languageCode);

    ITNResult normalize(const QString& text) const;

    static QList<Tok> tokenize(const QString& text);
    ITNResult normalizeMeridiemWords(const QString& text) const;
    ITNResult normalizeMeridiemAfterDigits(const QString& text, QList<ITNChange> changes) const;
    static QList<qsizetype> wordWindow(const QList<Tok>& tokens, qsizetype from);
    static std::optional<QString> previousWord(const QList<Tok>& tokens, qsizetype before);

    const ITNConfig& config() const { return config_; }
    const std::vector<std::shared_ptr<const ITNRule>>& rules() const { return rules_; }

private:
    bool timeEnabled() const;

    ITNConfig config_;
    NumberParser parser_;
    std::vector<std::shared_ptr<const ITNRule>> rules_;
};

}  // namespace itn
