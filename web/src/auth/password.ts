// The account password rule: 6 to 20 characters; an all-digit password may neither repeat
// one digit nor be a run of consecutive digits (up or down).
export function isConsecutiveDigits(text: string): boolean {
  if (text.length < 2) return false;
  const codes = [...text].map((c) => c.charCodeAt(0));
  const up = codes.every((c, i) => i === 0 || c === codes[i - 1] + 1);
  const down = codes.every((c, i) => i === 0 || c === codes[i - 1] - 1);
  return up || down;
}

// The message of the first rule broken, or null for a valid password.
export function validatePassword(password: string): string | null {
  if (password.length < 6) return "密码长度至少6位";
  if (password.length > 20) return "密码长度不能超过20位";
  if (/^\d+$/.test(password)) {
    if (/^(\d)\1*$/.test(password)) return "密码不能为重复的数字";
    if (isConsecutiveDigits(password)) return "密码不能为连续的数字";
  }
  return null;
}
