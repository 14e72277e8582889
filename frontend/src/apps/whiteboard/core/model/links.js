// Link texts: element and board links, web and mail addresses.

export const LINK_MAX = 2048;
const REFUSED = "Only web, mail and Terminal links are allowed.";
const ELEMENT_LINK = /^\?el=[A-Za-z0-9_-]{21}$/;
const BOARD_LINK = /^\/views\/whiteboard\/b\/[A-Za-z0-9]{21}(\?el=[A-Za-z0-9_-]{21})?$/;
const BARE_DOMAIN = /^[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+(:[0-9]+)?([/?#]|$)/;
const SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:/;
const WEB = /^https?:\/\/[^/?#]+/i;
const MAIL = /^mailto:.+/i;

// Answers {link} (null for no link) or {error}.
export function normalizeLink(text) {
  const t = String(text ?? "").trim();
  if (t === "") return { link: null };
  if (t.length > LINK_MAX) return { error: `Links can have at most ${LINK_MAX} characters.` };
  if (/\s/.test(t)) return { error: REFUSED };
  if (ELEMENT_LINK.test(t) || BOARD_LINK.test(t)) return { link: t };
  if (BARE_DOMAIN.test(t)) return { link: "https://" + t };
  if (SCHEME.test(t) && (WEB.test(t) || MAIL.test(t))) return { link: t };
  return { error: REFUSED };
}
