export const TICKER_LENGTH = 240;

/** Collapses white space, trims, and keeps only the end of a long text. */
export function tidy(text: string): string {
  const clean = text.replace(/\s+/g, " ").trim();
  return clean.length > TICKER_LENGTH ? clean.slice(clean.length - TICKER_LENGTH) : clean;
}

/** The transcript line: the final text so far, followed by the partial text still being heard. */
export class Ticker {
  private final = "";
  private partial = "";

  finalText(text: string): string {
    this.final = tidy(`${this.final} ${text}`);
    this.partial = "";
    return this.line();
  }

  partialText(text: string): string {
    this.partial = text;
    return this.line();
  }

  line(): string {
    return this.partial ? tidy(`${this.final} ${this.partial}`) : tidy(this.final);
  }
}
