// Text for the local voice: numbers spelt out in Chinese numerals, and the polyphonic
// words of a fixed table wrapped in markers so the voice reads them right.
#include "voice/speech.h"

#include "core/text.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>

namespace ostrel::voice {

namespace {

// Markers put around a polyphonic word, so 银行 leaves the marking pass as #$|银行|$#.
// strip_tts_markers removes exactly these two strings, so a change here reaches both directions.
constexpr std::string_view kOpen = "#$|";
constexpr std::string_view kClose = "|$#";
constexpr std::string_view kDigits[10] = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
// Indexed by the distance from the right end of a four-digit group; the units place adds nothing.
constexpr std::string_view kPlaces[4] = {"", "十", "百", "千"};

// The words of the polyphone table, in its order (the voice package carries the same
// table with readings; only the words matter here).
constexpr std::string_view kPolyphoneWords =
    "报告 银行 行业 行列 行情 内行 外行 行走 行动 行李 不行 步行 旅行 行为 行驶 自行车 进行 举行 执行 发行 重要 重量 重视 严重 尊重 体重 重复 重新 重庆 重阳 重逢 重叠 长大 成长 增长 市长 校长 家长 部长 班长 长处 长度 长江 长期 特长 延长 音乐 乐器 乐队 乐曲 快乐 乐观 乐意 娱乐 欢乐 为了 因为 为什么 成为 认为 作为 以为 为主 觉得 感觉 自觉 觉悟 睡觉 午觉 差不多 差别 差异 差距 出差 差事 参差 还是 还有 还好 归还 还款 还书 偿还 了解 了不起 明了 好了 完了 除了 藏起来 隐藏 收藏 珍藏 躲藏 西藏 宝藏 藏族 调查 强调 声调 调动 腔调 调整 调节 调解 空调 调和 都是 都有 都会 首都 都市 得到 得意 得意洋洋 必须得 总得 地方 地球 土地 慢慢地 好好地 高兴地 看着 忙着 听着 着急 着火 睡着 穿着 着手 着陆 种子 种类 各种 种植 种地 传说 传递 传统 宣传 传记 自传 外传 数学 数量 数字 数据 数一数 数不清 大夫 大王 大家 大概 多少 很少 少数 少年 少女 少爷 好人 好事 你好 爱好 好奇 好客 空气 天空 空间 空闲 空白 有空 方便 便利 便当 便宜 处理 相处 处罚 好处 到处 办事处 曾经 不曾 未曾 姓曾 血型 血液 血管 流血 血淋淋 角色 主角 配角 角落 角度 三角形 背包 背着 背东西 背影 背后 背诵 干净 干燥 干杯 干活 干部 能干 假的 假如 真假 放假 假期 请假 高兴 兴趣 兴致 兴奋 兴旺 兴建 分开 分数 分别 分外 分量 成分 应该 应当 答应 反应 适应 应用 转身 转变 转弯 转动 转圈 旋转 结果 结束 结婚 结实 结巴 落下 落叶 落后 落枕 丢三落四 露出 露天 露水 露馅 露面 薄纸 薄片 薄弱 单薄 薄荷 参加 参考 参与 人参 塞车 塞子 堵塞 阻塞 塞外 和平 和气 暖和 和面 当然 当时 当心 上当 当铺 更加 更好 更新 更换 三更 供应 提供 供给 供品 口供 会议 开会 学会 会计 时间 中间 房间 间隔 间断 强大 勉强 强迫 倔强 切菜 切断 一切 切实 亲切 散步 分散 散会 松散 散文 学校 校对 校正 咽喉 吞咽 呜咽 选择 择优 择菜 载重 装载 记载 三年五载 扎针 扎堆 挣扎 占用 占领 占卜 中国 中文 中奖 中暑 钻研 钻孔 钻石 电钻 工作 作文 作料 轴承 车轴 压轴";

// The index maps a first character to positions in entries. Those positions ascend, and entries is
// sorted longest first, so the first hit in an index list is the longest word that fits.
struct Lexicon {
  std::vector<std::u32string> entries;
  std::unordered_map<char32_t, std::vector<std::size_t>> index;
};

// Decodes valid UTF-8 (the callers' texts are); a stray byte stands for itself.
std::u32string to_chars(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length. 年 is E5 B9 B4: E5 shifted right by 4 is 14, so
    // three bytes are read and their payload bits 5, 39 and 34 (hex) join to U+5E74.
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is taken as a single byte, which keeps the loop
    // below from reading past the end.
    if (i + n > s.size()) n = 1;
    char32_t v = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (int k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out.push_back(v);
    i += n;
  }
  return out;
}

// The inverse of to_chars for one code point: the value picks one to four bytes, with six payload
// bits in each continuation byte.
void append_char(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

const Lexicon& polyphone_lexicon() {
  // Built once on first use; the language makes the initialisation of a local static thread-safe,
  // and afterwards the table is only read.
  static const Lexicon lexicon = [] {
    std::set<std::string> unique;
    std::string_view rest = kPolyphoneWords;
    while (!rest.empty()) {
      const std::size_t sp = rest.find(' ');
      const std::string_view w = core::trim(rest.substr(0, sp));
      // Dropping empty words matters beyond tidiness: front() is called on each entry when the
      // index is built. The set also removes duplicate words.
      if (!w.empty()) unique.emplace(w);
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    std::vector<std::u32string> words;
    for (const auto& w : unique) words.push_back(to_chars(w));  // byte order
    // Longest first, so that 得意洋洋 is tried before 得意. Words of equal length keep the set's byte
    // order.
    std::stable_sort(words.begin(), words.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    Lexicon l;
    l.entries = std::move(words);
    for (std::size_t i = 0; i < l.entries.size(); ++i) l.index[l.entries[i].front()].push_back(i);
    return l;
  }();
  return lexicon;
}

// ASCII digits only; full-width digits pass through number_pass unchanged.
bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

std::string number_pass(const std::u32string& t) {
  std::string out;
  for (std::size_t i = 0; i < t.size();) {
    if (!is_digit(t[i])) {
      append_char(out, t[i]);
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < t.size() && is_digit(t[j])) ++j;
    std::string int_part;
    for (std::size_t k = i; k < j; ++k) int_part += static_cast<char>(t[k]);
    // A point counts as decimal only with a digit right behind it. 3.14 becomes 三点一四, the fraction
    // read digit by digit, while the point in "3." stays as punctuation.
    if (j + 1 < t.size() && t[j] == U'.' && is_digit(t[j + 1])) {
      std::size_t e = j + 1;
      std::string frac;
      while (e < t.size() && is_digit(t[e])) frac += static_cast<char>(t[e++]);
      auto value = core::parse_u64(int_part);
      out += number_to_hanzi(value.value_or(0));
      out += "点";
      out += digits_to_hanzi(frac);
      i = e;
      continue;
    }
    const bool year = j < t.size() && t[j] == U'年';
    const std::size_t n = j - i;
    // Up to six digits are read as a quantity, except four digits before 年: 2024 gives 二千零二十四, but
    // 2024年 gives 二零二四年. Longer runs are read digit by digit. The limit also keeps the value far
    // inside 64 bits for the dereference.
    if (n <= 6 && !(n == 4 && year)) {
      out += number_to_hanzi(*core::parse_u64(int_part));
    } else {
      out += digits_to_hanzi(int_part);
    }
    i = j;
  }
  return out;
}

std::string marking_pass(const std::string& text) {
  const Lexicon& lex = polyphone_lexicon();
  const std::u32string t = to_chars(text);
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  // Scans left to right and jumps past a matched word, so marked words never overlap or nest.
  for (std::size_t p = 0; p < t.size();) {
    bool matched = false;
    if (auto it = lex.index.find(t[p]); it != lex.index.end()) {
      for (std::size_t e : it->second) {
        const auto& w = lex.entries[e];
        if (p + w.size() <= t.size() && t.compare(p, w.size(), w) == 0) {
          out += kOpen;
          for (char32_t c : w) append_char(out, c);
          out += kClose;
          p += w.size();
          matched = true;
          break;
        }
      }
    }
    // No word starts here: copy one character and try again from the next one.
    if (!matched) append_char(out, t[p++]);
  }
  return out;
}

}  // namespace

// Splits the decimal digits into groups of four from the right and reads each with the same place
// names, then adds the group's unit. 12345 splits into 1 and 2345 and reads 一万二千三百四十五.
std::string number_to_hanzi(std::uint64_t value) {
  if (value == 0) return "零";
  const std::string digits = std::to_string(value);
  std::vector<std::string> groups;  // from the right
  for (std::size_t end = digits.size(); end > 0;) {
    const std::size_t start = end >= 4 ? end - 4 : 0;
    groups.push_back(digits.substr(start, end - start));
    end = start;
  }
  std::string out;
  for (std::size_t g = groups.size(); g-- > 0;) {
    const std::string& group = groups[g];
    std::string text;
    bool prev_zero = false;
    for (std::size_t k = 0; k < group.size(); ++k) {
      const int d = group[k] - '0';
      const std::size_t place = group.size() - 1 - k;
      if (d == 0) {
        prev_zero = true;
        continue;
      }
      // A run of zeros between two nonzero digits is read as one 零: 1005 gives 一千零五. Zeros at the
      // end of a group stay silent, so 120 is 一百二十.
      if (prev_zero && !text.empty()) text += "零";
      text += kDigits[d];
      text += kPlaces[place];
      prev_zero = false;
    }
    // A group of zeros gets no unit either: 100000000 is 一亿, without a 万.
    if (!text.empty()) {
      if (g == 1) text += "万";
      if (g == 2) text += "亿";
    }
    out += text;
  }
  // Only a leading 一十 loses its 一: 12 is 十二 and 100000 is 十万, but 110 stays 一百一十. The erase counts
  // bytes, hence the size of the UTF-8 text.
  if (out.starts_with("一十")) out.erase(0, std::string_view("一").size());
  return out;
}

// Characters other than ASCII digits are dropped, not copied.
std::string digits_to_hanzi(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out += kDigits[c - '0'];
  }
  return out;
}

std::string preprocess_tts_text(std::string_view text) {
  if (text.empty()) return "";
  // The closing marker contains this pair, so text that was already marked comes back untouched
  // and is not wrapped twice.
  if (text.find("$#") != std::string_view::npos) return std::string(text);
  // Numbers go first so that the words are matched against numerals: 3年5载 turns into 三年五载, which
  // is in the table.
  std::string numbers = number_pass(to_chars(text));
  if (polyphone_lexicon().entries.empty()) return numbers;
  return marking_pass(numbers);
}

std::string strip_tts_markers(std::string_view text) {
  std::string out(text);
  // One full pass for each marker; the second works on the result of the first.
  for (std::string_view m : {kOpen, kClose}) {
    std::string next;
    std::size_t from = 0;
    for (std::size_t at; (at = out.find(m, from)) != std::string::npos; from = at + m.size()) {
      next.append(out, from, at - from);
    }
    next.append(out, from);
    out = std::move(next);
  }
  return out;
}

}  // namespace ostrel::voice
