// The page speaks Chinese whatever the machine's locale (it may well be C.UTF-8): dates and
// times follow the page's language, never the process's.
export const PAGE_LOCALE = "zh-CN";
