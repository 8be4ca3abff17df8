#pragma once

#include "platform/language_identifier.h"
#include "platform/name_tagger.h"
#include "platform/user_defaults.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace fluid_audio {

// Repair of the sentence ends that chunking leaves inside running sentences.
// The recogniser tends to end every segment text with a full stop and start
// the next with a capital, also where one sentence goes on across the cut.
// Where the words on both sides of a seam show that it does (by per-language
// lists of words that cannot end a sentence or that continue one), the
// terminal mark of the earlier text goes and the next text's first letter is
// lower-cased, unless that word is a name, an acronym or has inner capitals.
// Only "...", "…" and "." are removed, never "?" or "!".
//
// Pure functions; the word lists are built once, on first use.

// "...", "…", "." in the order they are tried.
const QStringList& terminalMarks();
// The languages repaired when the setting names none: {"fr"}.
const QSet<QString>& defaultSeamStripLanguages();

// A language's two lists, lower-case: words after which a sentence does not
// end (trailing) and words that continue the previous sentence (leading).
// "fr", "en", "de", "it" and "es" have lists; any other code has empty ones.
struct SeamWordSets {
    const QSet<QString>& trailing;
    const QSet<QString>& leading;
};
SeamWordSets seamWordSets(const QString& language);

// The language whose lists apply: the primary subtag (up to the first "-") of the
// selected language, lower-cased ("fr-FR" gives "fr"), when it is set and not
// "auto"; otherwise the language `identifier` recognises in the texts joined
// by spaces, when they hold at least 40 characters and its best hypothesis
// has a probability of at least 0.65; else none.
std::optional<QString> seamLanguageCode(const std::optional<QString>& selectedLang, const QStringList& texts,
                                        const LanguageIdentifier& identifier);

// The languages whose seams are repaired: the setting "seamStripLanguages",
// a comma-separated list of codes (trimmed, lower-cased, empty entries
// dropped), or defaultSeamStripLanguages() when it is missing, blank or names
// no code.
QSet<QString> seamStripLanguages(const UserDefaults& defaults = UserDefaults::standard());

// The words of the texts that keep their capital: every word of every name
// the tagger finds in the texts joined by spaces, and every capitalised word
// of more than one character seen in the middle of a sentence (not first in
// its text and not after ".", "?", "!" or "…"), trimmed of punctuation.
QSet<QString> properNouns(const QStringList& texts, const NameTagger& tagger);

// The text without its terminal mark, trimmed; none when it has no terminal
// mark or nothing would be left.
std::optional<QString> stripTerminalMark(const QString& text);

// The text with the first letter of its first word lower-cased; none when it
// does not start (after white space) with an upper-case letter, or the word
// is a proper noun, an acronym ("SNCF") or has an inner capital.
std::optional<QString> decapitalizeStart(const QString& text, const QSet<QString>& properNouns);

struct SeamRepair {
    QStringList texts;              // same count and order as given
    int removedTerminalMarks = 0;
    int decapitalizedWords = 0;

    bool operator==(const SeamRepair&) const = default;
};

// Repairs every seam between consecutive texts in order (a text may carry
// the change of the seam before it). `restricted`: only seams where the last
// word of the earlier text is in the language's trailing list or the first
// word of the later text is in its leading list; otherwise every seam. Fewer
// than two texts come back unchanged with both counts 0.
SeamRepair stripSeamPunctuation(const QStringList& texts, const QString& languageCode, bool restricted,
                                const NameTagger& tagger = *NameTagger::system());

}  // namespace fluid_audio
