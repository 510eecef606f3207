// File names derived from item names: lower-case Latin letters, digits and "-".

/** Cyrillic lower-case letters and the Latin letters that stand for them in slugs. */
export const slugTransliteration: Readonly<Record<string, string>> = {
  а: "a", б: "b", в: "v", г: "h", ґ: "g", д: "d", е: "e", є: "ye", ё: "yo", ж: "zh", з: "z", и: "y",
  і: "i", ї: "yi", й: "y", к: "k", л: "l", м: "m", н: "n", о: "o", п: "p", р: "r", с: "s", т: "t",
  у: "u", ў: "u", ф: "f", х: "kh", ц: "ts", ч: "ch", ш: "sh", щ: "shch", ъ: "", ы: "y", ь: "", э: "e",
  ю: "yu", я: "ya",
};

const maxSlugLength = 80;

export type SlugKind = "folder" | "request" | "environment";

/** The slug of an item's name; a name with nothing to keep gives the kind and the start of the id. */
export function syncSlug(name: string, kind: SlugKind, id: string): string {
  const transliterated = Array.from(name.toLowerCase(), (char) => slugTransliteration[char] ?? char).join("");
  const plain = transliterated.normalize("NFKD").replace(/[\u0300-\u036f]/g, "").toLowerCase();
  const slug = plain
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, maxSlugLength)
    .replace(/-+$/, "");
  if (slug !== "") return slug;
  const idPart = id.toLowerCase().replace(/[^a-z0-9]/g, "").slice(0, 8);
  return idPart === "" ? `${kind}-item` : `${kind}-${idPart}`;
}

/** The slug itself when free, else the first free of slug-2, slug-3, ... */
export function uniqueSlug(slug: string, isTaken: (candidate: string) => boolean): string {
  if (!isTaken(slug)) return slug;
  for (let n = 2; ; n++) {
    const candidate = `${slug}-${n}`;
    if (!isTaken(candidate)) return candidate;
  }
}
