// The Unigram tokenizer of a "tokenizer.json" (see sentence_embedding.h).

#include "ml/embedding/sentence_embedding.h"

#include "ml/json_config.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace {

// Reads a tokenizer.json into lookup tables and uses them to turn text into token ids. Loading
// validates each section it uses and throws on what it cannot handle, so a tokenizer is returned
// only when complete; the methods that use it are const and leave the tables unchanged. Encoding
// and listing pieces share one path: the text is normalized, cut into words, and each word is
// segmented into its best-scoring pieces. Encoding then cuts the ids to the limit and puts the
// special tokens around them. The vocabulary holds every entry by id, while the hash holds just
// those that segmentation may match.
QJsonObject readObject(const QString& path) { return json_config::readObject<SentenceEmbeddingError>(path); }

QString typeOf(const QJsonObject& object) { return object.value(QStringLiteral("type")).toString(); }

// "<0x41>" for the byte 0x41.
QString bytePiece(unsigned char byte) {
    // Only the digits are made upper case, as the "0x" stays lower case, and they are padded to
    // two: byte 10 gives "A", then "0A", then "<0x0A>".
    return QStringLiteral("<0x%1>").arg(QString::number(byte, 16).toUpper().rightJustified(2, QLatin1Char('0')));
}

}  // namespace

// The order of the sections matters: the special-token ids are checked against the finished
// vocabulary, and the truncation against the finished prefix and suffix.
UnigramTokenizer UnigramTokenizer::load(const QString& path) {
    const QJsonObject root = readObject(path);
    UnigramTokenizer t;
    t.path_ = path;
    // Always throws, so the code after a call to it may rely on the condition that was tested.
    const auto refuse = [&](const QString& what) {
        throw SentenceEmbeddingError(QStringLiteral("%1: %2").arg(path, what));
    };

    // The model.
    const QJsonObject model = root.value(QStringLiteral("model")).toObject();
    if (typeOf(model) != QLatin1String("Unigram"))
        refuse(QStringLiteral("the model is \"%1\", not a Unigram model").arg(typeOf(model)));
    const QJsonArray vocabulary = model.value(QStringLiteral("vocab")).toArray();
    if (vocabulary.isEmpty()) refuse(QStringLiteral("the Unigram model has no pieces"));
    // Special tokens are collected first so that they can be kept out of ids_ below; segmentation
    // then never matches one written in the text.
    QSet<QString> special;
    for (const QJsonValue& added : root.value(QStringLiteral("added_tokens")).toArray()) {
        if (added[QStringLiteral("special")].toBool()) special.insert(added[QStringLiteral("content")].toString());
    }
    double lowest = std::numeric_limits<double>::infinity();
    for (const QJsonValue& entry : vocabulary) {
        const QJsonArray pair = entry.toArray();
        if (pair.size() != 2 || !pair[0].isString() || !pair[1].isDouble())
            refuse(QStringLiteral("piece %1 of the Unigram model is not a [piece, score] pair").arg(t.vocabulary_.size()));
        const QString piece = pair[0].toString();
        const double score = pair[1].toDouble();
        // An id is the entry's position in the array, so every entry is appended, even one that
        // ids_ skips; leaving one out would shift all later ids.
        const int id = int(t.vocabulary_.size());
        t.vocabulary_.emplace_back(piece, score);
        lowest = std::min(lowest, score);
        // Of duplicate pieces the first keeps its id. Skipped entries still count towards the
        // lowest score.
        if (piece.isEmpty() || special.contains(piece) || t.ids_.contains(piece)) continue;
        t.ids_.insert(piece, id);
        t.longestPiece_ = std::max(t.longestPiece_, int(piece.size()));
    }
    // Ten below the worst piece, so covering a character with a piece of its own beats calling it
    // unknown: with a lowest score of -15.2 an unknown character costs -25.2.
    t.unknownScore_ = lowest - 10.0;
    t.byteFallback_ = model.value(QStringLiteral("byte_fallback")).toBool(false);
    const QJsonValue unknown = model.value(QStringLiteral("unk_id"));
    if (unknown.isDouble() && unknown.toInt(-1) >= 0 && unknown.toInt() < t.size()) {
        t.unknown_ = unknown.toInt();
    } else if (!t.byteFallback_) {
        refuse(QStringLiteral("the Unigram model has no valid \"unk_id\" and no byte fallback"));
    } else {
        // -1 marks a tokenizer without an unknown token. It is accepted only with byte fallback,
        // and segment throws if the bytes cannot be spelled either.
        t.unknown_ = -1;
    }

    // The normalizers.
    const std::function<void(const QJsonValue&)> addNormalizer = [&](const QJsonValue& value) {
        if (value.isNull() || value.isUndefined()) return;
        const QJsonObject n = value.toObject();
        const QString type = typeOf(n);
        using K = Normalizer::Kind;
        if (type == QLatin1String("Sequence")) {
            for (const QJsonValue& item : n.value(QStringLiteral("normalizers")).toArray()) addNormalizer(item);
        } else if (type == QLatin1String("Precompiled")) {
            t.normalizers_.append({K::precompiled, {}, {}, {}});
        } else if (type == QLatin1String("NFKC")) {
            t.normalizers_.append({K::nfkc, {}, {}, {}});
        } else if (type == QLatin1String("NFC")) {
            t.normalizers_.append({K::nfc, {}, {}, {}});
        } else if (type == QLatin1String("NFKD")) {
            t.normalizers_.append({K::nfkd, {}, {}, {}});
        } else if (type == QLatin1String("NFD")) {
            t.normalizers_.append({K::nfd, {}, {}, {}});
        } else if (type == QLatin1String("Lowercase")) {
            t.normalizers_.append({K::lowercase, {}, {}, {}});
        } else if (type == QLatin1String("Replace")) {
            const QJsonObject pattern = n.value(QStringLiteral("pattern")).toObject();
            Normalizer replace{K::replace, {}, {}, n.value(QStringLiteral("content")).toString()};
            // A literal pattern leaves regex unset, and normalize chooses between the two kinds of
            // replacement by that.
            if (pattern.contains(QStringLiteral("String"))) {
                replace.pattern = pattern.value(QStringLiteral("String")).toString();
                // An empty pattern would match between all characters and insert the content
                // everywhere.
                if (replace.pattern.isEmpty()) refuse(QStringLiteral("a \"Replace\" normalizer replaces the empty string"));
            } else {
                QRegularExpression regex(pattern.value(QStringLiteral("Regex")).toString());
                // A missing "Regex" key reads as an empty pattern and is refused here as well.
                if (!regex.isValid() || regex.pattern().isEmpty())
                    refuse(QStringLiteral("the pattern of a \"Replace\" normalizer is no usable regular expression"));
                replace.regex = regex;
            }
            t.normalizers_.append(replace);
        } else if (type == QLatin1String("Strip")) {
            Normalizer strip{K::strip, {}, {}, {}};
            strip.left = n.value(QStringLiteral("strip_left")).toBool(true);
            strip.right = n.value(QStringLiteral("strip_right")).toBool(true);
            t.normalizers_.append(strip);
        } else if (type == QLatin1String("Prepend")) {
            t.normalizers_.append({K::prepend, {}, {}, n.value(QStringLiteral("prepend")).toString()});
        } else {
            refuse(QStringLiteral("the normalizer \"%1\" is not one this tokenizer knows").arg(type));
        }
    };
    addNormalizer(root.value(QStringLiteral("normalizer")));

    // The pre-tokenizers.
    const std::function<void(const QJsonValue&)> addPreTokenizer = [&](const QJsonValue& value) {
        if (value.isNull() || value.isUndefined()) return;
        const QJsonObject p = value.toObject();
        const QString type = typeOf(p);
        if (type == QLatin1String("Sequence")) {
            for (const QJsonValue& item : p.value(QStringLiteral("pretokenizers")).toArray()) addPreTokenizer(item);
        } else if (type == QLatin1String("Metaspace")) {
            PreTokenizer metaspace{PreTokenizer::Kind::metaspace};
            const QString replacement = p.value(QStringLiteral("replacement")).toString(QStringLiteral("\u2581"));
            // Counted in UTF-16 units, since the replacement is stored as one QChar; a character
            // that needs a surrogate pair is refused.
            if (replacement.size() != 1) refuse(QStringLiteral("the \"Metaspace\" replacement is not one character"));
            metaspace.replacement = replacement.front();
            // "prepend_scheme" wins over "add_prefix_space" when both are present. Any scheme but
            // "never" turns the prefix on, and so does the absence of both keys.
            if (p.contains(QStringLiteral("prepend_scheme")))
                metaspace.prefix = p.value(QStringLiteral("prepend_scheme")).toString() != QLatin1String("never");
            else
                metaspace.prefix = p.value(QStringLiteral("add_prefix_space")).toBool(true);
            metaspace.split = p.value(QStringLiteral("split")).toBool(true);
            t.preTokenizers_.append(metaspace);
        } else if (type == QLatin1String("WhitespaceSplit")) {
            t.preTokenizers_.append({PreTokenizer::Kind::whitespaceSplit});
        } else {
            refuse(QStringLiteral("the pre-tokenizer \"%1\" is not one this tokenizer knows").arg(type));
        }
    };
    addPreTokenizer(root.value(QStringLiteral("pre_tokenizer")));

    // The special tokens around the text.
    const QJsonValue post = root.value(QStringLiteral("post_processor"));
    if (post.isObject()) {
        const QJsonObject p = post.toObject();
        const QString type = typeOf(p);
        // Refuses an id that is missing, fractional, negative or past the last piece, so the
        // prefix and suffix hold only ids that exist in the vocabulary.
        const auto checked = [&](const QJsonValue& id, const QString& name) {
            if (!id.isDouble() || id.toInt(-1) < 0 || id.toInt() >= t.size())
                refuse(QStringLiteral("the special token \"%1\" has no id in the vocabulary").arg(name));
            return std::int64_t(id.toInt());
        };
        if (type == QLatin1String("TemplateProcessing")) {
            const QJsonObject specials = p.value(QStringLiteral("special_tokens")).toObject();
            // Switches the target list at the text's place in the template: for special token,
            // text, special token, the first goes to the prefix and the last to the suffix.
            bool seenText = false;
            for (const QJsonValue& item : p.value(QStringLiteral("single")).toArray()) {
                const QJsonObject piece = item.toObject();
                if (piece.contains(QStringLiteral("Sequence"))) {
                    seenText = true;
                    continue;
                }
                const QString name = piece.value(QStringLiteral("SpecialToken")).toObject().value(QStringLiteral("id")).toString();
                const QJsonArray ids = specials.value(name).toObject().value(QStringLiteral("ids")).toArray();
                if (ids.isEmpty()) refuse(QStringLiteral("the template's special token \"%1\" has no ids").arg(name));
                for (const QJsonValue& id : ids) (seenText ? t.suffix_ : t.prefix_).push_back(checked(id, name));
            }
            if (!seenText) refuse(QStringLiteral("the post-processor's template has no place for the text"));
        } else if (type == QLatin1String("RobertaProcessing") || type == QLatin1String("BertProcessing")) {
            const QJsonArray cls = p.value(QStringLiteral("cls")).toArray();
            const QJsonArray sep = p.value(QStringLiteral("sep")).toArray();
            // Both settings are [token, id] pairs. An element missing from a short array reads as
            // undefined, which the check refuses.
            t.prefix_.push_back(checked(cls.at(1), cls.at(0).toString()));
            t.suffix_.push_back(checked(sep.at(1), sep.at(0).toString()));
        } else {
            refuse(QStringLiteral("the post-processor \"%1\" is not one this tokenizer knows").arg(type));
        }
    }

    const QJsonValue truncation = root.value(QStringLiteral("truncation"));
    if (truncation.isObject()) {
        const int length = truncation.toObject().value(QStringLiteral("max_length")).toInt(0);
        // At least one text token must fit: with two special tokens the smallest accepted length
        // is 3. A missing "max_length" reads as 0 and is refused.
        if (length <= int(t.prefix_.size() + t.suffix_.size()))
            refuse(QStringLiteral("the truncation leaves no room for the text"));
        t.truncation_ = length;
    }
    return t;
}

// The hash answers for ordinary pieces. The scan of the whole vocabulary finds those kept out of
// it, such as special tokens, and is also the price of asking for a piece that does not exist.
std::optional<int> UnigramTokenizer::tokenId(const QString& piece) const {
    const auto found = ids_.constFind(piece);
    if (found != ids_.constEnd()) return found.value();
    for (std::size_t i = 0; i < vocabulary_.size(); ++i)
        if (vocabulary_[i].first == piece) return int(i);
    return std::nullopt;
}

QString UnigramTokenizer::normalize(QString text) const {
    using K = Normalizer::Kind;
    for (const Normalizer& n : normalizers_) {
        switch (n.kind) {
        case K::precompiled: {
            // Normalized before the characters are sorted, so that compatibility forms of spaces
            // are already resolved when their categories are read.
            text = text.normalized(QString::NormalizationForm_KC);
            QString out;
            out.reserve(text.size());
            for (const QChar c : text) {
                // Tab and line breaks are control characters themselves, so they must be caught
                // before the test below drops those; otherwise "a\tb" would become "ab" instead of
                // "a b".
                if (c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r') || c.category() == QChar::Separator_Space ||
                    c == QChar(0x2028) || c == QChar(0x2029))
                    out += QLatin1Char(' ');
                else if (c.category() != QChar::Other_Control && c.category() != QChar::Other_Format)
                    out += c;
            }
            text = out;
            break;
        }
        case K::nfkc: text = text.normalized(QString::NormalizationForm_KC); break;
        case K::nfc: text = text.normalized(QString::NormalizationForm_C); break;
        case K::nfkd: text = text.normalized(QString::NormalizationForm_KD); break;
        case K::nfd: text = text.normalized(QString::NormalizationForm_D); break;
        case K::lowercase: text = text.toLower(); break;
        case K::replace:
            // In the regular-expression form, \1 and the like in the content stand for captured
            // groups; in the literal form the content is inserted as written.
            if (n.regex)
                text.replace(*n.regex, n.content);
            else
                text.replace(n.pattern, n.content);
            break;
        case K::strip: {
            qsizetype start = 0, end = text.size();
            // The start < end bounds let a text of nothing but spaces shrink to the empty string
            // without reading past it.
            if (n.left)
                while (start < end && text[start].isSpace()) ++start;
            if (n.right)
                while (end > start && text[end - 1].isSpace()) --end;
            text = text.mid(start, end - start);
            break;
        }
        case K::prepend:
            // An empty text stays empty, so it yields no pieces.
            if (!text.isEmpty()) text.prepend(n.content);
            break;
        }
    }
    return text;
}

// Each pre-tokenizer works on the words the previous one left. With "_" as the replacement, prefix
// and split on, "big red car" is marked "_big_red_car" and becomes "_big", "_red", "_car".
QStringList UnigramTokenizer::words(const QString& text) const {
    QStringList words{text};
    for (const PreTokenizer& p : preTokenizers_) {
        QStringList next;
        for (const QString& word : words) {
            if (p.kind == PreTokenizer::Kind::whitespaceSplit) {
                next << word.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
                continue;
            }
            QString marked = word;
            marked.replace(QLatin1Char(' '), p.replacement);
            // A word that already starts with the replacement, for instance from a leading space,
            // does not get a second one.
            if (p.prefix && !marked.isEmpty() && !marked.startsWith(p.replacement)) marked.prepend(p.replacement);
            if (!p.split) {
                if (!marked.isEmpty()) next << marked;
                continue;
            }
            // Each replacement begins a word.
            qsizetype start = 0;
            // Starting at 1 keeps a leading replacement with its word, and the pass at i == size
            // emits the last word; that test must come first, as marked[i] would be out of range.
            // Two spaces in a row leave a word that is only the replacement.
            for (qsizetype i = 1; i <= marked.size(); ++i) {
                if (i == marked.size() || marked[i] == p.replacement) {
                    next << marked.mid(start, i - start);
                    start = i;
                }
            }
        }
        words = next;
    }
    // Removes what an empty text leaves when no pre-tokenizer has dropped it, so segment is not
    // called for it.
    words.removeAll(QString());
    return words;
}

// Viterbi search: best[q] keeps the highest-scoring way to cover the first q characters and where
// its last step began. With "ab" at -3, "a" at -1 and "b" at -1.5, the two single pieces win with
// -2.5. The path is then read backwards from the end and written out as ids.
void UnigramTokenizer::segment(const QString& word, std::vector<std::int64_t>& out) const {
    // The code-point boundaries of the word, in UTF-16 units.
    std::vector<qsizetype> bounds{0};
    for (qsizetype i = 0; i < word.size();) {
        // A surrogate pair counts as one character, so no cut falls inside it; a lone surrogate
        // stands by itself. A letter, a pair and a letter give the bounds 0, 1, 3, 4.
        i += (word[i].isHighSurrogate() && i + 1 < word.size() && word[i + 1].isLowSurrogate()) ? 2 : 1;
        bounds.push_back(i);
    }
    const std::size_t n = bounds.size() - 1;
    struct Best {
        double score = -std::numeric_limits<double>::infinity();
        std::size_t from = 0;
        int id = -1;  // -1: the unknown character from `from`
        bool reached = false;
    };
    std::vector<Best> best(n + 1);
    best[0] = {0.0, 0, -1, true};
    for (std::size_t p = 0; p < n; ++p) {
        if (!best[p].reached) continue;
        bool single = false;
        // No piece is longer than longestPiece_, so looking further would only cost failed
        // lookups.
        for (std::size_t q = p + 1; q <= n && bounds[q] - bounds[p] <= longestPiece_; ++q) {
            const auto found = ids_.constFind(word.mid(bounds[p], bounds[q] - bounds[p]));
            if (found == ids_.constEnd()) continue;
            if (q == p + 1) single = true;
            const double score = best[p].score + vocabulary_[std::size_t(found.value())].second;
            // Only a strictly better score replaces an entry, so on a tie the earlier start, and
            // with it the longer last piece, stays.
            if (!best[q].reached || score > best[q].score) best[q] = {score, p, found.value(), true};
        }
        // Offered when no piece covers exactly this character, even if a longer one starts here.
        // One of the two steps therefore reaches p + 1, so every position up to n is reached and
        // the walk back cannot get stuck.
        if (!single) {
            const double score = best[p].score + unknownScore_;
            if (!best[p + 1].reached || score > best[p + 1].score) best[p + 1] = {score, p, -1, true};
        }
    }
    std::vector<std::pair<std::size_t, int>> path;  // (start, id)
    // Each step's start lies before its end, so the walk reaches 0; it yields the steps last to
    // first, hence the reversal.
    for (std::size_t q = n; q > 0; q = best[q].from) path.emplace_back(best[q].from, best[q].id);
    std::reverse(path.begin(), path.end());
    // Local to the call, so unknown characters at the end of one word and the start of the next
    // give two unknown tokens.
    bool lastUnknown = false;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto [start, id] = path[i];
        if (id >= 0) {
            out.push_back(id);
            lastUnknown = false;
            continue;
        }
        const qsizetype end = i + 1 < path.size() ? bounds[path[i + 1].first] : word.size();
        const QByteArray bytes = word.mid(bounds[start], end - bounds[start]).toUtf8();
        // Spelling is all or nothing: the byte pieces are gathered apart and reach the output only
        // if each was found. For "é" both "<0xC3>" and "<0xA9>" must exist. tokenId is used
        // because it also finds pieces that ids_ leaves out.
        bool spelled = byteFallback_;
        std::vector<std::int64_t> pieces;
        for (const char byte : bytes) {
            if (!spelled) break;
            const std::optional<int> piece = tokenId(bytePiece(static_cast<unsigned char>(byte)));
            if (piece) pieces.push_back(*piece);
            else spelled = false;
        }
        if (spelled) {
            out.insert(out.end(), pieces.begin(), pieces.end());
            lastUnknown = false;
        } else if (!lastUnknown && unknown_ >= 0) {
            // Unknown characters in a row are one unknown token.
            out.push_back(unknown_);
            // A further unknown character directly after this one matches none of the branches and
            // adds nothing.
            lastUnknown = true;
        } else if (unknown_ < 0) {
            throw SentenceEmbeddingError(QStringLiteral("%1 cannot spell \"%2\": no piece, no unknown token and no byte "
                                                        "pieces for it").arg(path_, word.mid(bounds[start], end - bounds[start])));
        }
    }
}

// Names are looked up by id, so an unknown character shows as the vocabulary's unknown piece, not
// as the character itself.
QStringList UnigramTokenizer::pieces(const QString& text) const {
    std::vector<std::int64_t> ids;
    for (const QString& word : words(normalize(text))) segment(word, ids);
    QStringList out;
    for (const std::int64_t id : ids) out << vocabulary_[std::size_t(id)].first;
    return out;
}

// The file's own truncation is not applied here; it takes effect when the caller passes it in, as
// the model does through its token limit.
std::vector<std::int64_t> UnigramTokenizer::encode(const QString& text, std::optional<int> maximumTokens) const {
    std::vector<std::int64_t> pieces;
    for (const QString& word : words(normalize(text))) segment(word, pieces);
    if (maximumTokens) {
        // The special tokens are paid for first: a limit of 8 with two of them leaves room for 6,
        // so 10 pieces are cut to 6. The floor of 0 matters because a negative room would turn
        // into a huge size in resize.
        const int room = std::max(0, *maximumTokens - int(prefix_.size() + suffix_.size()));
        if (int(pieces.size()) > room) pieces.resize(std::size_t(room));
    }
    // The special tokens are added after the cut, so it never removes them. A text without pieces
    // gives just the prefix and suffix.
    std::vector<std::int64_t> ids = prefix_;
    ids.insert(ids.end(), pieces.begin(), pieces.end());
    ids.insert(ids.end(), suffix_.begin(), suffix_.end());
    return ids;
}
