// Cookie dates by the algorithm of RFC 6265, section 5.1.1. `Date.parse` is not used: it accepts
// forms and time zones that the cookie algorithm does not, and rejects some that it does.

import { asciiLower } from "./types";

const MONTHS = ["jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"];

// delimiter = %x09 / %x20-2F / %x3B-40 / %x5B-60 / %x7B-7E
const DELIMITERS = /[\x09\x20-\x2f\x3b-\x40\x5b-\x60\x7b-\x7e]+/;

// Each production may be followed by a non-digit and anything after it.
const TIME = /^(\d{1,2}):(\d{1,2}):(\d{1,2})(?:\D|$)/;
const DAY_OF_MONTH = /^(\d{1,2})(?:\D|$)/;
const YEAR = /^(\d{2,4})(?:\D|$)/;

/**
 * Parses a cookie date; milliseconds since the epoch (UTC), or undefined when the text is not a
 * cookie date or names a day that does not exist.
 */
export function parseCookieDate(text: string): number | undefined {
  let time: [number, number, number] | undefined;
  let day: number | undefined;
  let month: number | undefined;
  let year: number | undefined;

  for (const token of text.split(DELIMITERS)) {
    if (token === "") continue;
    let m: RegExpExecArray | null;
    if (time === undefined && (m = TIME.exec(token))) {
      time = [Number(m[1]), Number(m[2]), Number(m[3])];
    } else if (day === undefined && (m = DAY_OF_MONTH.exec(token))) {
      day = Number(m[1]);
    } else if (month === undefined && MONTHS.includes(asciiLower(token.slice(0, 3)))) {
      month = MONTHS.indexOf(asciiLower(token.slice(0, 3)));
    } else if (year === undefined && (m = YEAR.exec(token))) {
      year = Number(m[1]);
    }
  }

  if (time === undefined || day === undefined || month === undefined || year === undefined) return undefined;
  if (year >= 70 && year <= 99) year += 1900;
  else if (year >= 0 && year <= 69) year += 2000;

  const [hour, minute, second] = time;
  if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) return undefined;

  const ms = Date.UTC(year, month, day, hour, minute, second);
  // Date.UTC rolls 31 April over into 1 May; such a day does not exist.
  if (new Date(ms).getUTCDate() !== day) return undefined;
  return ms;
}
