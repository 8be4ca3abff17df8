// The examples the local model's proofread prompt teaches by: each a
// dictation as a recogniser delivered it and as it should come back, written
// natively per language. The proofread side changes only what the example's
// heading names; the repetition example comes back character for character.

#include "llm/text_processing_service.h"

namespace {

using ExamplePair = TextProcessingService::ExamplePair;

// Both arguments are plain C strings, so swapping them compiles without a warning and would teach
// the reverse edit. The spoken form goes first, the wanted form second. Decoding is UTF-8 because
// the literals hold accented letters.
ExamplePair pair(const char* dictated, const char* proofread) {
    return {QString::fromUtf8(dictated), QString::fromUtf8(proofread)};
}

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// The match is exact and case-sensitive: "french" selects the French set, while "French" or "fr"
// falls through to whatever the calling function returns last.
bool is(const QString& key, const char* name) { return key == QLatin1String(name); }

}  // namespace

// The first pair shows fillers the recogniser wrote as fillers, the second shows fillers it turned
// into other words, and the text after them describes that habit. The braces fill the struct by
// position, so this order has to stay.
TextProcessingService::DisfluencyExamples TextProcessingService::disfluencyExamples(const QString& languageKey) {
    // The first result still starts with a lower-case "so": removing "Um," does not license fixing
    // the capital, and "basically" stays because it is not a filler sound.
    if (is(languageKey, "english"))
        return {pair("Um, so basically the meeting is moved to Tuesday.", "so basically the meeting is moved to Tuesday."),
                pair("Oh let me think um, okay um I think that's it.", "let me think, okay I think that's it."),
                text("inserted phantom 'Oh' and kept 'Um/uh' fillers")};
    // "eux" and "homme" are real French words, so the second pair shows that context decides: "je
    // pense homme qu'on" only reads once "homme" is dropped. "Alors" and "donc en fait" stay.
    if (is(languageKey, "french"))
        return {pair("Euh, donc en fait la réunion est déplacée à mardi, hum, c'est bon pour toi ?",
                     "donc en fait la réunion est déplacée à mardi, c'est bon pour toi ?"),
                pair("Alors eux je pense homme qu'on peut commencer demain.",
                     "Alors je pense qu'on peut commencer demain."),
                text("rendered 'euh' as 'eux' and 'hum' as 'homme'")};
    // A stray "M." takes its full stop with it and "Him," its comma, so no orphaned punctuation is
    // left around the words that remain.
    if (is(languageKey, "german"))
        return {pair("Ähm, also eigentlich ist das Meeting auf Dienstag verschoben.",
                     "also eigentlich ist das Meeting auf Dienstag verschoben."),
                pair("M. Lass mich überlegen, Him, okay, ich glaube, M das war's.",
                     "Lass mich überlegen, okay, ich glaube, das war's."),
                text("rendered 'ähm'/'hmm' as 'M'/'M.'/'Him'")};
    // "un" is normally an article; here it stands before the verb "creo", where no article fits,
    // so it goes. Commas then set off "vale" in place of the dropped sounds.
    if (is(languageKey, "spanish"))
        return {pair("Eh, bueno, la reunión se ha movido al martes.", "bueno, la reunión se ha movido al martes."),
                pair("Déjame pensar eh vale un creo que eso es todo.", "Déjame pensar, vale, creo que eso es todo."),
                text("rendered 'eh'/'hum' as 'eh'/'un'")};
    if (is(languageKey, "italian"))
        return {pair("Ehm, allora, mh, la riunione è stata spostata a martedì.",
                     "allora, la riunione è stata spostata a martedì."),
                pair("Fammi pensare eh okay hum credo che sia tutto.", "Fammi pensare, okay, credo che sia tutto."),
                text("rendered 'ehm'/'mh' as 'eh'/'hum'")};
    // "É tipo" and "é" can also be ordinary words, yet they go here because they carry nothing in
    // this sentence, while "então" stays.
    if (is(languageKey, "portuguese"))
        return {pair("É tipo, então, é, a reunião foi passada para terça-feira.",
                     "então, a reunião foi passada para terça-feira."),
                pair("Deixa eu pensar ah tá hã acho que é isso.", "Deixa eu pensar, tá, acho que é isso."),
                text("rendered fillers as separate short words")};
    // Other keys borrow the English pairs through one recursive call. It ends at once because
    // "english" returns from the first test above; renaming that key without changing this line
    // would make the call recurse forever.
    DisfluencyExamples english = disfluencyExamples(QStringLiteral("english"));
    // The English note quotes "Oh" and "Um/uh", which says nothing about an unlisted language, so
    // this copy gets a general wording. The pairs stay English.
    english.engineNote = text("inserted phantom words around fillers");
    return english;
}

// The first member is a plain whole number and may be absent; the second combines a decimal with a
// scale word and a year. There is no test for "english": that set is the final return, which also
// serves unlisted keys.
TextProcessingService::NumberExamples TextProcessingService::numberExamples(const QString& languageKey) {
    // No whole-number pair here or for German, so a reader must check the first member before
    // using it. In the second, "douze virgule huit millions" becomes "12,8 millions": the decimal
    // comma is kept and the scale word stays a word, not 12800000.
    if (is(languageKey, "french"))
        return {std::nullopt, pair("On vise douze virgule huit millions de chiffre d'affaires en deux mille vingt-six.",
                                   "On vise 12,8 millions de chiffre d'affaires en 2026.")};
    if (is(languageKey, "german"))
        return {std::nullopt, pair("Wir peilen zwölf Komma acht Millionen Umsatz bis zweitausendsechsundzwanzig an.",
                                   "Wir peilen 12,8 Millionen Umsatz bis 2026 an.")};
    // once mil (11000) + quinientos (500) + cuarenta y siete (47) gives 11547, written without a
    // thousands separator.
    if (is(languageKey, "spanish"))
        return {pair("El total asciende a once mil quinientos cuarenta y siete euros.", "El total asciende a 11547 euros."),
                pair("Apuntamos a doce coma ocho millones de ingresos para dos mil veintiséis.",
                     "Apuntamos a 12,8 millones de ingresos para 2026.")};
    // Italian runs the number together as one word: undicimila, cinquecento, quarantasette, or
    // 11000 + 500 + 47. The year duemilaventisei is likewise one word, 2000 + 26.
    if (is(languageKey, "italian"))
        return {pair("Il totale è di undicimilacinquecentoquarantasette euro.", "Il totale è di 11547 euro."),
                pair("Puntiamo a dodici virgola otto milioni di fatturato entro il duemilaventisei.",
                     "Puntiamo a 12,8 milioni di fatturato entro il 2026.")};
    // The joining "e" belongs to the number and disappears with it: "dois mil e vinte e seis" is
    // 2000 + 20 + 6, so 2026.
    if (is(languageKey, "portuguese"))
        return {pair("O total chega a onze mil quinhentos e quarenta e sete euros.", "O total chega a 11547 euros."),
                pair("Queremos atingir doze vírgula oito milhões de receita até dois mil e vinte e seis.",
                     "Queremos atingir 12,8 milhões de receita até 2026.")};
    // Reached for "english" and any key not tested above. The decimal sign is a point here, and
    // the year is spoken in two halves, twenty and twenty-six, which join to 2026 rather than add
    // up.
    return {pair("The total comes to eleven thousand five hundred forty-seven dollars.", "The total comes to 11547 dollars."),
            pair("We target twelve point eight million in revenue by twenty twenty-six.",
                 "We target 12.8 million in revenue by 2026.")};
}

// The pair shows a false start to cut; the single text shows a repetition to keep, and needs no
// second half because input and output are the same. Together they mark the line between a
// broken-off phrase and a deliberate doubling.
TextProcessingService::RestartExamples TextProcessingService::restartExamples(const QString& languageKey) {
    // Only the abandoned "dans la..." goes, with its dots; the restarted phrase stays whole.
    // "Merci, merci" is not a restart, as nothing was broken off.
    if (is(languageKey, "french"))
        return {pair("Alors j'ai trouvé un bug dans la... dans la transcription que je viens de faire.",
                     "Alors j'ai trouvé un bug dans la transcription que je viens de faire."),
                text("Merci, merci. J'ai déjà un blog, donc je vais le publier là-bas.")};
    if (is(languageKey, "german"))
        return {pair("Also ich habe einen Fehler in der... in der Transkription gefunden, die ich gerade gemacht habe.",
                     "Also ich habe einen Fehler in der Transkription gefunden, die ich gerade gemacht habe."),
                text("Danke, danke. Ich habe schon einen Blog, also stelle ich es dort ein.")};
    if (is(languageKey, "spanish"))
        return {pair("Entonces encontré un error en la... en la transcripción que acabo de hacer.",
                     "Entonces encontré un error en la transcripción que acabo de hacer."),
                text("Gracias, gracias. Ya tengo un blog, así que lo publicaré allí.")};
    // The false start can be a single word: "nella..." is dropped and the second "nella" kept,
    // where French and German drop two words.
    if (is(languageKey, "italian"))
        return {pair("Allora ho trovato un bug nella... nella trascrizione che ho appena fatto.",
                     "Allora ho trovato un bug nella trascrizione che ho appena fatto."),
                text("Grazie, grazie. Ho già un blog, quindi lo pubblicherò lì.")};
    if (is(languageKey, "portuguese"))
        return {pair("Então eu encontrei um bug na... na transcrição que acabei de fazer.",
                     "Então eu encontrei um bug na transcrição que acabei de fazer."),
                text("Obrigado, obrigado. Eu já tenho um blog, então vou publicar lá.")};
    // Serves English and unlisted keys, so this function always returns a usable set.
    return {pair("So I found a bug in the... in the transcription I just made.",
                 "So I found a bug in the transcription I just made."),
            text("Thanks, thanks. I already have a blog, so I'll just post it there.")};
}

// Unlike the sets above, this one has no English fallback: Spanish, Italian, Portuguese and
// unlisted keys get an empty result, which the caller must handle.
std::optional<TextProcessingService::StructureExamples> TextProcessingService::structureExamples(
    const QString& languageKey) {
    if (is(languageKey, "english"))
        return StructureExamples{
            // The three pairs go from sentence splitting within one paragraph, to a blank line at
            // a change of subject ("By the way"), to a blank line at a jump in time ("That
            // evening"). "five" stays a word, since these pairs teach layout and not number
            // writing.
            pair("this morning i went for a run it was really cold but the sun was out and i did about five kilometres "
                 "i feel great",
                 "This morning I went for a run. It was really cold, but the sun was out, and I did about five "
                 "kilometres. I feel great."),
            pair("the demo went really well the client loved the new dashboard by the way can you renew my parking "
                 "permit for the office",
                 "The demo went really well. The client loved the new dashboard.\n\nBy the way, can you renew my "
                 "parking permit for the office?"),
            pair("we reached the cabin around noon and had lunch on the porch that evening we lit a fire and played "
                 "cards",
                 "We reached the cabin around noon and had lunch on the porch.\n\nThat evening, we lit a fire and "
                 "played cards."),
        };
    if (is(languageKey, "french"))
        return StructureExamples{
            // The French results keep the language's own spacing, with a space before the question
            // mark in "bureau ?".
            pair("ce matin je suis allé courir il faisait très froid mais il y avait du soleil et j'ai fait environ "
                 "cinq kilomètres je me sens en pleine forme",
                 "Ce matin je suis allé courir. Il faisait très froid, mais il y avait du soleil et j'ai fait environ "
                 "cinq kilomètres. Je me sens en pleine forme."),
            pair("la démo s'est super bien passée le client a adoré le nouveau tableau de bord au fait tu peux "
                 "renouveler mon badge de parking pour le bureau",
                 "La démo s'est super bien passée. Le client a adoré le nouveau tableau de bord.\n\nAu fait, tu peux "
                 "renouveler mon badge de parking pour le bureau ?"),
            pair("on est arrivés au chalet vers midi et on a déjeuné sur la terrasse le soir on a allumé un feu et on "
                 "a joué aux cartes",
                 "On est arrivés au chalet vers midi et on a déjeuné sur la terrasse.\n\nLe soir, on a allumé un feu "
                 "et on a joué aux cartes."),
        };
    if (is(languageKey, "german"))
        return StructureExamples{
            // German adds noun capitals to the work: "sonne" becomes "Sonne" and "kilometer"
            // becomes "Kilometer", besides the sentence breaks.
            pair("heute morgen war ich laufen es war richtig kalt aber die sonne schien ich bin ungefähr fünf "
                 "kilometer gelaufen und fühle mich großartig",
                 "Heute Morgen war ich laufen. Es war richtig kalt, aber die Sonne schien. Ich bin ungefähr fünf "
                 "Kilometer gelaufen und fühle mich großartig."),
            pair("die demo lief richtig gut der kunde war von dem neuen dashboard begeistert übrigens kannst du meine "
                 "parkgenehmigung für das büro verlängern",
                 "Die Demo lief richtig gut. Der Kunde war von dem neuen Dashboard begeistert.\n\nÜbrigens, kannst du "
                 "meine Parkgenehmigung für das Büro verlängern?"),
            pair("wir sind gegen mittag an der hütte angekommen und haben auf der terrasse gegessen am abend haben "
                 "wir ein feuer gemacht und karten gespielt",
                 "Wir sind gegen Mittag an der Hütte angekommen und haben auf der Terrasse gegessen.\n\nAm Abend "
                 "haben wir ein Feuer gemacht und Karten gespielt."),
        };
    return std::nullopt;
}

// These pairs show signs already in the text surviving: brackets in the first, a colon and
// semicolons in the second. As with the structure examples, only three languages have a set.
std::optional<TextProcessingService::KeptSignExamples> TextProcessingService::keptSignExamples(
    const QString& languageKey) {
    if (is(languageKey, "english"))
        return KeptSignExamples{
            // The edit is small on purpose of the example: a capital, a comma after the closing
            // bracket and a final full stop. In the second pair the colon and semicolon are
            // untouched, not turned into sentence breaks.
            pair("the trip was expensive (mostly the travel costs) but it was worth it",
                 "The trip was expensive (mostly the travel costs), but it was worth it."),
            pair("the plan is simple: we ship on Friday; we review on Monday and then we decide",
                 "The plan is simple: we ship on Friday; we review on Monday and then we decide."),
        };
    if (is(languageKey, "french"))
        return KeptSignExamples{
            // The spaces before the colon and the semicolon are correct French and come back
            // unchanged.
            pair("le voyage a coûté cher (surtout les frais de transport) mais ça valait le coup",
                 "Le voyage a coûté cher (surtout les frais de transport), mais ça valait le coup."),
            pair("le plan est simple : on livre vendredi ; on fait le point lundi et ensuite on décide",
                 "Le plan est simple : on livre vendredi ; on fait le point lundi et ensuite on décide."),
        };
    if (is(languageKey, "german"))
        return KeptSignExamples{
            // The input already has its noun capitals, unlike the German structure pairs, so the
            // visible change is limited to the first letter, one comma and the full stop.
            pair("die Reise war teuer (vor allem die Fahrtkosten) aber sie hat sich gelohnt",
                 "Die Reise war teuer (vor allem die Fahrtkosten), aber sie hat sich gelohnt."),
            pair("der Plan ist einfach: wir liefern am Freitag; wir prüfen am Montag und dann entscheiden wir",
                 "Der Plan ist einfach: wir liefern am Freitag; wir prüfen am Montag und dann entscheiden wir."),
        };
    return std::nullopt;
}

TextProcessingService::ExamplePair TextProcessingService::phoneNumberExample() {
    // Ten spoken digits become ten written ones in a single run. The leading zero must survive, so
    // the result is a string of digits and not the value 612345678.
    return pair("Call me on zero six one two three four five six seven eight.", "Call me on 0612345678.");
}

TextProcessingService::ExamplePair TextProcessingService::letterOForZeroExample() {
    // The spoken letter O counts as a zero because digits follow it: O, four, seven, two, nine
    // gives 04729, five characters for five words.
    return pair("My code is O four seven two nine.", "My code is 04729.");
}
