// Experience → level and title. Ten titles of five levels each; past level 50 the last
// title holds.
export const TITLES = ["新手", "小虾", "学徒", "匠人", "精英", "高手", "大牛", "大师", "宗师", "传奇", "大宗师"];
export const TITLE_MARKS = ["🌱", "🦐", "📖", "🔧", "💎", "⚔️", "🏆", "🎓", "🏛️", "🌟", "👑"];
const LEVEL_SHARES = [0.1, 0.15, 0.2, 0.25, 0.3];

export interface LevelInfo {
  level: number;
  title: string;
  currentExp: number;
  nextExp: number;
  progress: number;
}

export function titleGapXP(rank: number): number {
  return Math.floor((rank + 1) ** 3 * 50);
}

export function levelCost(level: number): number {
  const rank = Math.floor(level / 5);
  return Math.floor(titleGapXP(rank) * LEVEL_SHARES[level % 5]);
}

export function getLevelInfo(exp: number): LevelInfo {
  let left = Number.isFinite(exp) && exp > 0 ? exp : 0;
  for (let level = 0; level < 50; level++) {
    const cost = levelCost(level);
    if (left < cost) {
      const progress = cost === 0 ? 100 : Math.min(100, (left / cost) * 100);
      return { level, title: TITLES[Math.floor(level / 5)], currentExp: left, nextExp: cost, progress };
    }
    left -= cost;
  }
  return { level: 50, title: TITLES[10], currentExp: 0, nextExp: 0, progress: 100 };
}

export function titleMark(title: string): string {
  const i = TITLES.indexOf(title);
  return i >= 0 ? TITLE_MARKS[i] : "";
}
