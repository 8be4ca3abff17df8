#pragma once

// The Hunspell spell checker behind SpellChecker::system(), over the
// dictionaries ("<name>.aff" with "<name>.dic") of the given folders, the
// first folder first. system() uses Debian's /usr/share/hunspell.
//
// A language code picks a dictionary: "pt_PT" (or "pt-PT") the dictionary of
// that name; a bare "fr" its usual region's ("fr_FR"; "en_US" for "en",
// "de_DE" for "de", "pt_PT" for "pt", "nb_NO", "sv_SE", "da_DK", "el_GR",
// "cs_CZ", "uk_UA" and so on), else the dictionary named "fr", else the first
// "fr_*" by name. A dictionary is loaded on first use and kept; words are
// converted to its encoding (its "SET"); a character it cannot hold makes the
// word misspelled. A word is correct when Hunspell accepts it whole (leading
// and trailing punctuation aside) or accepts each of its words (Unicode word
// boundaries: "New-Yorkk" holds the misspelled "Yorkk"); it is not correct
// when any piece is misspelled. A word without letters or digits holds no
// misspelling. Calls are serialised.

#include "platform/spell_checker.h"

#include <QStringList>

#include <memory>

std::shared_ptr<SpellChecker> makeHunspellSpellChecker(QStringList dictionaryFolders);
