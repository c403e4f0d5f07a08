// The one mask shown for a stored secret, in every section.
export const SECRET_MASK = "••••••••";
