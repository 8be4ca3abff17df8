/*
 * Supplies the shipped rewrite tones in English and French, and converts tones to and from JSON.
 * The texts sit in two constant row tables; makeTable() turns each into a list of RewriteTone on
 * first use, and the list is then kept and shared by reference. builtIns() picks the list for a
 * locale and builtIn() searches it by id. toJson() and fromJson() are a pair that must agree on
 * key names and value types, and fromJson() gives either a complete tone or none.
 */
#include "profiles/rewrite_tone.h"

#include <QHash>

namespace {

// One shipped tone: id and icon are shared by both languages.
struct ToneRow {
    // The key that builtIn() compares. It stays the same in both languages, so an id kept from one
    // language still finds its tone in the other.
    const char* id;
    // Passed on as plain text under iconName; nothing here checks that an icon of that name
    // exists.
    const char* icon;
    // From here on the fields differ by language. The pointers refer to string literals, which
    // last as long as the program, so a row owns nothing and needs no clean-up.
    const char* name;
    const char* summary;
    // The compiler joins adjacent literals without adding anything between them. A piece that
    // breaks off in mid-sentence therefore ends in a space, and the first two of the three lines
    // end in "\n"; without these, words or lines would run together.
    const char* prompt;  // three lines: voice, register, format
};

// clang-format off
const ToneRow kEnglish[] = {
    {"professional", "briefcase", "Professional",
     "Polished business writing: complete sentences, no slang.",
     "Voice: a senior business writer.\n"
     "Register: polished and professional; complete sentences, formal vocabulary, no contractions, no slang.\n"
     "Format: one paragraph when the input has fewer than 60 words; longer inputs are split by topic into 2 to 3 "
     "paragraphs with a blank line between them."},
    {"email", "envelope", "Email",
     "The body of an email: short, polite paragraphs.",
     "Voice: an assistant who writes e-mails.\n"
     "Register: polite and clear, professional without being stiff.\n"
     "Format: only the BODY of the e-mail, in 2 to 4 short paragraphs, one idea per paragraph, with a blank line "
     "between paragraphs."},
    {"concise", "arrow.down.right.and.arrow.up.left", "Concise",
     "Cuts every filler, roughly half the length.",
     "Voice: a ruthless editor.\n"
     "Register: direct and stripped down; cut every filler, hedge and repetition.\n"
     "Format: a single paragraph; the output MUST be shorter than the input, aiming at about half its length."},
    {"friendly", "face.smiling", "Friendly",
     "Warm and conversational, still professional.",
     "Voice: a warm colleague.\n"
     "Register: friendly and conversational; light contractions are allowed, approachable but still professional, "
     "no slang.\n"
     "Format: a single paragraph, with a line break only where the topic changes."},
    {"formal", "building.columns", "Formal",
     "Formal written prose: sophisticated, no contractions.",
     "Voice: an academic or legal correspondent.\n"
     "Register: formal written prose; elevated vocabulary, no contractions, no colloquialisms, complete sentences.\n"
     "Format: one paragraph when the input has fewer than 80 words; longer inputs are split by topic with a blank "
     "line between paragraphs."},
    {"casual", "cup.and.saucer", "Casual",
     "Relaxed and everyday, like texting a friend.",
     "Voice: someone texting a friend.\n"
     "Register: relaxed and everyday; contractions and light slang are allowed, sentences short and direct.\n"
     "Format: a single paragraph, kept punchy."},
    {"natural_translation", "globe", "Natural translation",
     "Makes a machine translation read like a native wrote it.",
     "Voice: a native speaker of the language rewriting a machine translation.\n"
     "Register: idiomatic and natural; drop literal calques and translation artefacts, and use the phrasing a "
     "native speaker would really use.\n"
     "Format: keep the input's structure (one paragraph in, one paragraph out); keep the meaning identical, with "
     "no embellishment and no added content."},
    {"social", "megaphone", "Social post",
     "Generic social post: punchy hook; duplicate to tailor per network.",
     "Voice: someone writing an engaging social-media post.\n"
     "Register: conversational and high-signal, confident without hype; one clear idea, no empty buzzwords, no "
     "emoji or hashtags unless they were dictated.\n"
     "Format: open with a one-line hook, then stay short: one tight block or 2 to 3 short paragraphs separated by "
     "a blank line; the length follows what was said."},
    {"legal", "books.vertical", "Legal",
     "Precise, formal, unambiguous wording.",
     "Voice: a legal correspondent.\n"
     "Register: precise, formal and unambiguous; measured wording, no colloquialisms, hedging only where the "
     "dictation hedged.\n"
     "Format: complete sentences; in longer inputs each distinct point gets its own paragraph."},
    {"report", "doc.plaintext", "Report",
     "Objective factual report: neutral, terminology preserved.",
     "Voice: a professional writing a factual report.\n"
     "Register: objective and concise, in a neutral third person; no opinion, and domain terms and figures are "
     "kept exactly.\n"
     "Format: clear declarative sentences grouped by topic, one paragraph per topic."},
    {"commit", "arrow.triangle.branch", "Commit message",
     "Imperative, terse git commit summary.",
     "Voice: an engineer writing a git commit message.\n"
     "Register: terse, technical and in the imperative mood (add, fix, refactor); no first person, no filler.\n"
     "Format: a short summary line under about 70 characters, in the language of the dictation (do not "
     "translate); when details were dictated, a blank line and then a brief body."},
    {"code_review", "checklist", "Code review",
     "Direct, constructive technical feedback in bullets.",
     "Voice: a senior engineer giving code review feedback.\n"
     "Register: direct, constructive and technical; specific and actionable, nothing superfluous.\n"
     "Format: when several points were raised, a bullet list with one observation per line beginning with \"- \"; "
     "otherwise one tight paragraph."},
    {"ai_prompt", "brain", "AI prompt",
     "A clear, structured instruction for an AI assistant.",
     "Voice: someone writing a clear instruction for an AI assistant.\n"
     "Register: imperative and unambiguous; state the goal, the constraints and the wanted output plainly.\n"
     "Format: an instruction block, with short labelled lines or bullets when several requirements were "
     "dictated."},
    {"bullets", "list.bullet", "Bullet points",
     "Turns your dictation into a clean bullet list.",
     "Voice: a note-taker.\n"
     "Register: terse and factual; keep the dictated words and remove only fillers.\n"
     "Format: a bullet list with one idea per line beginning with \"- \"; do not merge distinct ideas and do not "
     "add any idea that was not dictated."},
    {"summary", "doc.text", "Summary",
     "Condenses to the key points, always shorter.",
     "Voice: someone summarising what was said.\n"
     "Register: condensed and faithful; only the key points, with the meaning the user gave them, and never any "
     "information that was not dictated.\n"
     "Format: 1 to 3 short sentences, or a few \"- \" bullets when several distinct points were covered; always "
     "shorter than the input."},
};

// Holds the same ids and icons as kEnglish, in the same order, so a list keeps its arrangement
// when the language changes. Nothing in the code enforces this: a tone added to one table alone
// would be found by builtIn() in that language and give none in the other. Add, remove or reorder
// rows in both tables together.
const ToneRow kFrench[] = {
    {"professional", "briefcase", "Professionnel",
     "Écrit pro soigné : phrases complètes, sans argot.",
     "Voix : un rédacteur d'affaires chevronné.\n"
     "Registre : soigné et professionnel ; phrases complètes, vocabulaire soutenu, sans formes contractées "
     "(« t'as », « y'a »), sans argot.\n"
     "Format : un seul paragraphe quand le texte compte moins de 60 mots ; au-delà, répartis-le par thème en 2 à 3 "
     "paragraphes séparés par une ligne vide."},
    {"email", "envelope", "Email",
     "Le corps d'un email : paragraphes courts et polis.",
     "Voix : un assistant qui rédige des e-mails.\n"
     "Registre : poli et clair, professionnel sans être guindé.\n"
     "Format : uniquement le CORPS de l'e-mail, en 2 à 4 paragraphes courts, une idée par paragraphe, avec une "
     "ligne vide entre les paragraphes."},
    {"concise", "arrow.down.right.and.arrow.up.left", "Concis",
     "Coupe le superflu, environ moitié moins long.",
     "Voix : un correcteur impitoyable.\n"
     "Registre : direct et dépouillé ; coupe chaque mot de remplissage, chaque précaution oratoire et chaque "
     "répétition.\n"
     "Format : un seul paragraphe ; le résultat DOIT être plus court que le texte d'origine, environ moitié moins "
     "long."},
    {"friendly", "face.smiling", "Amical",
     "Chaleureux et conversationnel, reste pro.",
     "Voix : un collègue chaleureux.\n"
     "Registre : amical et conversationnel ; quelques formes contractées légères sont permises, accessible mais "
     "toujours professionnel, sans argot.\n"
     "Format : un seul paragraphe, avec un retour à la ligne seulement quand le sujet change."},
    {"formal", "building.columns", "Formel",
     "Écrit formel et soutenu, sans élisions.",
     "Voix : un correspondant universitaire ou juridique.\n"
     "Registre : prose écrite formelle ; vocabulaire soutenu, sans formes contractées, sans familiarités, phrases "
     "complètes.\n"
     "Format : un seul paragraphe quand le texte compte moins de 80 mots ; au-delà, répartis-le par thème avec une "
     "ligne vide entre les paragraphes."},
    {"casual", "cup.and.saucer", "Décontracté",
     "Détendu et quotidien, comme à un ami.",
     "Voix : quelqu'un qui écrit un message à un ami.\n"
     "Registre : détendu et quotidien ; formes contractées et argot léger permis, phrases courtes et directes.\n"
     "Format : un seul paragraphe, qui reste percutant."},
    {"natural_translation", "globe", "Traduction naturelle",
     "Rend une traduction automatique idiomatique.",
     "Voix : un locuteur natif de la langue qui réécrit une traduction automatique.\n"
     "Registre : idiomatique et naturel ; supprime les calques littéraux et les artefacts de traduction, emploie "
     "les tournures qu'un natif utiliserait vraiment.\n"
     "Format : garde la structure du texte (un paragraphe en entrée, un paragraphe en sortie) ; garde exactement "
     "le même sens, sans embellissement ni ajout."},
    {"social", "megaphone", "Réseau social",
     "Post générique réseaux sociaux : accroche punchy ; à dupliquer par réseau.",
     "Voix : quelqu'un qui écrit un post engageant pour les réseaux sociaux.\n"
     "Registre : conversationnel et dense, assuré sans esbroufe ; une seule idée claire, pas de mots à la mode "
     "creux, ni emoji ni hashtag sauf s'ils ont été dictés.\n"
     "Format : ouvre sur une accroche d'une ligne, puis reste court : un bloc serré ou 2 à 3 paragraphes courts "
     "séparés par une ligne vide ; la longueur suit ce qui a été dit."},
    {"legal", "books.vertical", "Juridique",
     "Formulation précise, formelle, sans ambiguïté.",
     "Voix : un correspondant juridique.\n"
     "Registre : précis, formel et sans ambiguïté ; formulation mesurée, sans familiarités, des nuances seulement "
     "là où la dictée en apportait.\n"
     "Format : des phrases complètes ; dans un texte long, chaque point distinct dans son propre paragraphe."},
    {"report", "doc.plaintext", "Compte rendu",
     "Compte rendu factuel et neutre, termes conservés.",
     "Voix : un professionnel qui rédige un compte rendu factuel.\n"
     "Registre : objectif et concis, à la troisième personne neutre ; aucune opinion, termes techniques et chiffres "
     "conservés à l'identique.\n"
     "Format : des phrases déclaratives claires regroupées par thème, un paragraphe par thème."},
    {"commit", "arrow.triangle.branch", "Message de commit",
     "Résumé de commit git bref et à l'impératif.",
     "Voix : un ingénieur qui écrit un message de commit git.\n"
     "Registre : bref, technique et à l'impératif (ajoute, corrige, refactorise) ; pas de première personne, pas "
     "de remplissage.\n"
     "Format : une ligne de résumé courte, d'environ 70 caractères au plus, dans la langue de la dictée (ne "
     "traduis pas) ; si des détails ont été dictés, une ligne vide puis un corps bref."},
    {"code_review", "checklist", "Revue de code",
     "Retour technique direct et constructif, en puces.",
     "Voix : un ingénieur expérimenté qui fait une revue de code.\n"
     "Registre : direct, constructif et technique ; précis et actionnable, rien de superflu.\n"
     "Format : si plusieurs points ont été soulevés, une liste à puces avec une observation par ligne commençant "
     "par « - » ; sinon un seul paragraphe serré."},
    {"ai_prompt", "brain", "Prompt IA",
     "Une consigne claire et structurée pour une IA.",
     "Voix : quelqu'un qui écrit une consigne claire pour un assistant IA.\n"
     "Registre : impératif et sans ambiguïté ; énonce clairement le but, les contraintes et le résultat attendu.\n"
     "Format : un bloc de consignes, avec de courtes lignes étiquetées ou des puces quand plusieurs exigences ont "
     "été dictées."},
    {"bullets", "list.bullet", "Notes à puces",
     "Transforme ta dictée en liste à puces nette.",
     "Voix : un preneur de notes.\n"
     "Registre : bref et factuel ; garde les mots dictés et ne retire que les mots de remplissage.\n"
     "Format : une liste à puces avec une idée par ligne commençant par « - » ; ne fusionne pas des idées "
     "distinctes et n'ajoute aucune idée qui n'a pas été dictée."},
    {"summary", "doc.text", "Résumé",
     "Condense aux points clés, toujours plus court.",
     "Voix : quelqu'un qui résume ce qui a été dit.\n"
     "Registre : condensé et fidèle ; seulement les points clés, avec le sens que l'utilisateur leur a donné, et "
     "jamais d'information qui n'a pas été dictée.\n"
     "Format : 1 à 3 phrases courtes, ou quelques puces « - » quand plusieurs points distincts ont été abordés ; "
     "toujours plus court que le texte d'origine."},
};
// clang-format on

template <std::size_t N>
QList<RewriteTone> makeTable(const ToneRow (&rows)[N]) {
    // N is deduced from the array argument, so a new row needs no count to be updated anywhere.
    QList<RewriteTone> tones;
    // One allocation is enough for all the rows. The cast is there because N is unsigned while
    // QList counts in the signed qsizetype.
    tones.reserve(qsizetype(N));
    for (const ToneRow& row : rows) {
        // The values are matched by position, and the order is not that of ToneRow: name comes
        // before icon here, and prompt before summary. Two swapped strings would still compile and
        // show up only as wrong text. The final true marks the tone as built-in. fromUtf8() is
        // needed for the accents and « » of the French rows, which a Latin-1 conversion would
        // garble.
        tones.append(RewriteTone{QString::fromUtf8(row.id), QString::fromUtf8(row.name), QString::fromUtf8(row.icon),
                                 QString::fromUtf8(row.prompt), QString::fromUtf8(row.summary), true});
    }
    return tones;
}

// Reads a string member without throwing: the caller gets none and decides what that means. An
// empty string counts as present, so a tone with an empty name still passes fromJson().
std::optional<QString> requiredString(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    // A missing key yields an undefined value, which is not a string either, so this one test
    // covers absence, null and every other type. Calling toString() directly would turn all of
    // those into an empty string and hide the fault.
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

}  // namespace

// Writes all six fields, whatever they hold, so that the result meets each demand of fromJson().
// The key names are the stored format: renaming one here alone makes fromJson() refuse the new
// objects, or lose the text in the case of summary, and renaming it in both places makes objects
// stored earlier unreadable in the same way.
QJsonObject RewriteTone::toJson() const {
    QJsonObject object;
    object.insert(QStringLiteral("id"), id);
    object.insert(QStringLiteral("name"), name);
    object.insert(QStringLiteral("iconName"), iconName);
    object.insert(QStringLiteral("tonePrompt"), tonePrompt);
    object.insert(QStringLiteral("summary"), summary);
    // Stored as a JSON Boolean, the one type fromJson() accepts for this key; a 0 or 1 would make
    // the whole tone unreadable.
    object.insert(QStringLiteral("isBuiltIn"), isBuiltIn);
    return object;
}

// Reads a tone back, all or nothing: a value that is not an object, a required key that is missing
// or of the wrong type, or a summary of the wrong type gives none, with no hint of which it was.
// Keys other than the six are ignored, so they are gone after the next toJson().
std::optional<RewriteTone> RewriteTone::fromJson(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject object = value.toObject();
    RewriteTone tone;
    const auto id = requiredString(object, "id");
    const auto name = requiredString(object, "name");
    const auto icon = requiredString(object, "iconName");
    const auto prompt = requiredString(object, "tonePrompt");
    // Kept as a raw value so that its type can be tested. toBool() alone gives false for a missing
    // or mistyped value, which would pass for a tone that is not built-in.
    const QJsonValue builtIn = object.value(QLatin1String("isBuiltIn"));
    // Each std::optional is tested for presence, not for content. The dereferences below rely on
    // this line having returned for an absent one.
    if (!id || !name || !icon || !prompt || !builtIn.isBool()) return std::nullopt;
    // The summary is the one optional key: an object without it, or with null, still loads. A
    // value such as 5 is neither absent nor a string and fails the whole tone instead of being
    // dropped.
    const QJsonValue summary = object.value(QLatin1String("summary"));
    if (!summary.isUndefined() && !summary.isNull() && !summary.isString()) return std::nullopt;
    tone.id = *id;
    tone.name = *name;
    tone.iconName = *icon;
    tone.tonePrompt = *prompt;
    // Absent and null both end up as an empty summary, which toJson() then writes out as a string;
    // the difference between the two does not survive a round trip.
    tone.summary = summary.isString() ? summary.toString() : QString();
    // Taken as stored. It is not compared with the shipped tables, so an object with an id found
    // in no table can still come back marked as built-in.
    tone.isBuiltIn = builtIn.toBool();
    return tone;
}

// The table is built by the first call; C++ guarantees that this happens once, even when several
// threads arrive together. The reference refers to that one list, so callers that want to change a
// tone must copy it first.
const QList<RewriteTone>& RewriteTone::englishBuiltIns() {
    static const QList<RewriteTone> table = makeTable(kEnglish);
    return table;
}

// Has its own static list, so the French texts are converted only when they are first asked for,
// independently of the English ones.
const QList<RewriteTone>& RewriteTone::frenchBuiltIns() {
    static const QList<RewriteTone> table = makeTable(kFrench);
    return table;
}

// Looks at the language alone, not the territory: fr_FR and fr_CA both give the French list. Every
// other language falls back to English, so de_DE gives the English texts and the result is not
// empty for any locale.
const QList<RewriteTone>& RewriteTone::builtIns(const QLocale& locale) {
    return locale.language() == QLocale::French ? frenchBuiltIns() : englishBuiltIns();
}

// Searches the locale's list from the front, which is cheap for a table this short. The comparison
// is exact and case-sensitive: "commit" finds "Commit message" or "Message de commit" depending on
// the locale, while "Commit" finds nothing.
std::optional<RewriteTone> RewriteTone::builtIn(const QString& id, const QLocale& locale) {
    for (const RewriteTone& tone : builtIns(locale)) {
        // Returns a copy, so the caller may alter it without touching the shared table.
        if (tone.id == id) return tone;
    }
    // An id from outside the shipped tables ends here, as does an empty one, so callers must be
    // ready for none.
    return std::nullopt;
}

// Mixes every field that toJson() stores into the hash, not just the id, so the English and French
// versions of "email" count as different keys. Tones that compare equal must also hash equal: a
// field may be listed here only if the equality of RewriteTone compares it too.
size_t qHash(const RewriteTone& tone, size_t seed) {
    return qHashMulti(seed, tone.id, tone.name, tone.iconName, tone.tonePrompt, tone.summary, tone.isBuiltIn);
}
