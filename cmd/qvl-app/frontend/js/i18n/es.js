// One record of key → message. Each block holds the areas of one part of the
// page; keep a block's keys together.
export default {
  // -- frame, shell, shared words and controls

  // -- end of frame, shell, shared words

  // -- home, caught, report, undo panel, history, catch presentation

  // -- end of home, caught, report, undo panel, history

  // -- baits, catalog, trusted, settings, phone, VirOzurav, tour, what's new, locked, scene

  // -- end of baits, catalog, trusted, settings, phone, VirOzurav, tour

  // -- service texts (not in English: the English text is the key's own)

  // -- end of service texts
};
