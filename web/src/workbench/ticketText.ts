// A failed ticket request's reason as the tickets panel shows it.
export const errText = (e: unknown) => (typeof e === "string" ? e : (e as Error)?.message) || "拿不到原因";
