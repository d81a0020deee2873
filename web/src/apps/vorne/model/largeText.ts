// A buffer this large is edited in a lighter mode: the work that reads its whole text after each
// change (the line diff of the git gutter, the copy sent to a language server) would hold the
// page's thread for seconds, so it is left out until the text is small again.
export const LARGE_TEXT_CHARS = 1_000_000;

export const isLargeText = (model: { getValueLength(): number }): boolean => model.getValueLength() > LARGE_TEXT_CHARS;
