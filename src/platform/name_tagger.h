#pragma once

#include <QString>
#include <QStringList>

#include <memory>

// Finding the names in a text: personal names, place names and organisation
// names, each as it is written in the text ("Marie Curie", "Lyon", "SNCF").
// Calls are independent; an implementation may be used from any thread.
class NameTagger {
public:
    virtual ~NameTagger() = default;

    // The names of `text`, in text order; a name of several words is one
    // entry.
    virtual QStringList names(const QString& text) const = 0;

    // This system's tagger. No name tagger is packaged for Linux, so it
    // finds none; callers keep their own rules for capitalised words.
    static std::shared_ptr<const NameTagger> system() {
        class NoNames final : public NameTagger {
        public:
            QStringList names(const QString&) const override { return {}; }
        };
        static const std::shared_ptr<const NameTagger> tagger = std::make_shared<NoNames>();
        return tagger;
    }
};
