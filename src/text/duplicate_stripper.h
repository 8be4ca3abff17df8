#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

// Removes stutter repetitions from a transcript: one to three words said twice
// in a row ("the the", "I think I think"), or two or three words repeated
// after a comma or semicolon ("I mean, I mean"). The first copy stays.
// Repeated number words are left alone ("one one two", "five five").
struct DuplicateStripResult {
    QString text;
    QStringList removed;  // the copies that stayed, last replaced first within a pass
};

DuplicateStripResult stripDuplicates(const QString& text);

// Number words and digits whose repetition is legitimate speech.
const QSet<QString>& duplicateNumberWords();
