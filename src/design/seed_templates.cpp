// The 21 design templates every material root gets. Each text is built once from the
// table below, pretty-printed with two-space indentation in the file's member order.
#include <fmt/format.h>

#include "core/json_record.h"
#include "core/origin.h"
#include "design/design.h"

namespace ostrel::design {

namespace {

// One image of a template that lists shots. The pointers refer to string literals from defs(), so
// nothing here is owned or freed. In the table a shot's size is an aspect ratio such as 3:4,
// whereas a slot's size is given in pixels such as 2048x1536.
struct ShotDef {
  const char* size;
  // with_note() tests the pointer and not the text, so an empty string would still be written as
  // an empty "note" member. Use nullptr to leave the member out.
  const char* note;  // nullptr: none
  // Names in double braces, such as {{product_name}}, are placeholders that go into the JSON
  // unchanged. Nothing in this file fills them in.
  const char* prompt;
};
// One image of an ordered set. It carries what a shot has plus a role, a title and a copy mode,
// and its members are written in two groups, kSlotHeadJson and kSlotTailJson, with the note
// between them.
struct SlotDef {
  // Keep roles distinct within a template: load_set_page() builds a map from role to title out of
  // a template's slots, so of two slots with the same role the later title would win.
  const char* role;
  const char* title;
  const char* size;
  // The table uses "none" and "required". The value does not say whether the prompt reserves blank
  // space: the hero slot of set-detail-page is "none" and still keeps the top 20% clear, while its
  // closing slot is "required" and keeps 38% clear.
  const char* copy;
  const char* note;
  const char* prompt;
};
// The table rows fill this struct by position, so the order of the members is part of the table
// format. A member inserted in the middle shifts each value after it, and because the neighbours
// are mostly plain strings the compiler may accept the result. New members belong at the end with
// a default, as sop and verdict have, which lets the first nine rows stop after scenes. The member
// order in the JSON comes from the records further down, not from here.
struct TemplateDef {
  const char* id;
  const char* name;
  const char* category;
  const char* description;
  // Written out as given and not checked against the prompts. The names need not match the
  // placeholders one to one: ec-hero lists selling_point_1 to selling_point_3 while its prompt
  // holds a single {{selling_points}}, and ec-promo lists price although its note keeps the price
  // out of the prompt.
  std::vector<const char*> vars;
  // Each row fills either shots or slots and leaves the other as {}. template_text() drops the
  // empty one, so a template's JSON has a "shots" member or a "slots" member, not an empty array
  // for the unused kind.
  std::vector<ShotDef> shots;
  std::vector<SlotDef> slots;
  // Reaches the JSON only together with slots, through kSlotsJson. Scenes given to a row that has
  // shots and no slots would be dropped without notice.
  std::vector<const char*> scenes;
  const char* sop = nullptr;  // entries 10 to 20
  // Set this whenever sop is set. template_text() looks at sop alone before it writes both values
  // into "source", so a verdict without a sop is dropped, and a sop without a verdict would pass a
  // null pointer on as text.
  const char* verdict = nullptr;
};

// Shared sentences of the conventions.
#define LOCK_PRODUCT "保持商品的形状、颜色、材质与所有标识不变"
// These shared sentences are macros because the compiler joins adjacent string literals, which it
// cannot do with const char* constants. This one continues a sentence that the row begins by
// naming the person in image 1 as the subject, and it takes the garment from image 2. It ends with
// a full stop so that TRYON_FRAME can follow directly. tryon-studio, tryon-street and tryon-detail
// spell out their own similar wording, so a change here does not reach them.
#define TRYON_LOCKS                                                                                                 \
  "不得替换主体人物。把图2中的商品穿在人物身上：保持商品的版型、颜色、材质纹理与全部标识，不得改变商品版型、颜色、" \
  "材质与标识，不得改成其他款式或增删部件。保持人物脸型、五官、发型、肤色与体型，不得改变人的长相与体型。"
// Brings in two placeholders, so a row that uses it has to list framing and person_ratio in its
// vars. The percent sign is part of the sentence, which means person_ratio should be a bare
// number: 70 gives "70%".
#define TRYON_FRAME "构图：{{framing}}，人物占画面高度 {{person_ratio}}%。"
// Has no closing punctuation, so the literal after it must end the sentence. That lets a row
// either close with a full stop or add one more forbidden thing first, such as extra fingers or
// other brand marks. LOCK_PRODUCT is left open at its end for the same kind of continuation.
#define NO_TEXT "不要出现任何文字、数字、水印、二维码"

// Holds the twenty templates that share the shot or slot layout; the poster has a different shape
// and is built by poster_template(). The order of the rows is the order in which
// builtin_templates() returns them.
const std::vector<TemplateDef>& defs() {
  // Built on the first call and kept until the program ends, so references into it stay valid. The
  // prompts must not be used as fmt format strings, because fmt reads a doubled brace as an escape
  // and would turn {{scene}} into {scene}.
  static const std::vector<TemplateDef> list =
      {
          {"ec-hero",
           "首屏主视觉",
           "ec",
           "商品居中占画面 60%~70%，上方留 18% 标题位，画面不出现任何文字",
           {"product_name", "selling_point_1", "selling_point_2", "selling_point_3"},
           {{"1:1", "上方 18% 是标题位，留给 poster 管线；画面本身不写字",
             "电商平台首屏主视觉。以图1中的商品为唯一主体，保持商品的形状、颜色、材质与所有标识不变，不得替换款式或增删任何部件。商品居中放置，占画面高度 60%~70%，底部有自然接触阴影。背景为干净柔和的浅色渐变，柔和顶光加右侧补光，商业摄影质感，高清。画面上方预留 18% 的干净留白作为标题位。商品名称为{{product_name}}。画面可适度强调{{selling_points}}这些卖点。不要出现任何文字、数字、水印、二维码、人物、手部或多余道具。"}},
           {},
           {}},
          {"ec-white",
           "白底主图",
           "ec",
           "纯白背景，正面平视，主体占画面 78%~84%",
           {"product_name"},
           {{"1:1", "平台首图 / 测图用；背景必须是纯白",
             "纯白背景的电商产品主图。以图1商品为唯一主体，保持商品的形状、颜色、材质与所有标识不变，不得改变外形或增删部件。正面平视，商品垂直居中，占画面高度 78%~84%，左右留白对称。均匀柔光箱照明，无强烈高光，底部只有极轻的自然接触阴影，不投射长阴影。背景为纯白色 #FFFFFF，无渐变、无道具、无场景。商品名称为{{product_name}}。不要出现任何文字、数字、水印、边框、人物、手部、倒影或彩色光斑。"}},
           {},
           {}},
          {"ec-detail",
           "商品细节",
           "ec",
           "2 张：材质微距 + 结构工艺，只改视角与焦距，不改商品",
           {"product_name"},
           {{"1:1", "材质微距，只允许改变视角与焦距",
             "材质微距特写。以图1商品为唯一依据，保持商品的形状、颜色、材质与所有标识不变，只改变视角与焦距。镜头贴近主体，景深很浅，焦点落在材质纹理最丰富的区域，能看清表面颗粒、纤维、金属拉丝或宝石切面。侧逆光勾勒边缘，柔和补光保留暗部细节，真实商业微距摄影，高清。商品名称为{{product_name}}。不要出现任何文字、水印、手、镊子、放大镜或商品上不存在的新部件。"},
            {"1:1", "结构工艺，不得虚构不存在的部件",
             "结构与工艺特写。以图1商品为唯一依据，保持商品的形状、颜色、材质与所有标识不变，不得虚构图1没有的工艺或部件。45 度俯视，聚焦连接处、镶口、缝线、扣件与边缘处理，构图紧凑，背景为同色系柔和渐变并虚化。棚拍布光，细节清晰，高清。商品名称为{{product_name}}。不要出现任何文字、尺寸标注、箭头或水印。"}},
           {},
           {}},
          {"ec-scene",
           "场景氛围",
           "ec",
           "2 张 3:4：室内与户外氛围，场景由 {{scene}} 槽位决定",
           {"product_name", "scene"},
           {{"3:4",
             "室内氛围，scene 留空时该句整句删除", "生活场景图。以图1商品为唯一主体，保持商品的形状、颜色、材质与所有标识不变，不得被场景道具遮挡或替换。商品位于画面视觉中心偏下，占画面高度 45%~55%，处于真实使用姿态。场景为{{scene}}，木质桌面、柔和窗光、少量虚化的生活道具，景深自然，不抢主体。暖色调，真实摄影，高清。商品名称为{{product_name}}。不要出现任何文字、水印、人物正脸或其他品牌标识。"},
            {"3:4", "户外自然光氛围",
             "户外场景图。以图1商品为唯一主体，保持商品的形状、颜色、材质与所有标识不变。商品置于自然光下，占画面高度 40%~50%，背景为清晨或傍晚的户外环境，绿色植物与天空柔和虚化，逆光轮廓清晰，色彩通透。真实商业摄影，高清。商品名称为{{product_name}}。不要出现任何文字、水印、人物或其他品牌商品。"}},
           {},
           {}},
          {"ec-promo",
           "促销留白",
           "ec",
           "左侧 38% 留白供 poster 管线叠字，画面本身不新增文字",
           {"product_name", "festival", "price"},
           {{"1:1", "左侧 38% 必须干净；价格不进 prompt，留给 P1 叠字",
             "电商促销主图。以图1商品为唯一主体，保持商品的形状、颜色、材质与所有标识不变，不得在商品上叠加贴纸或额外文字。商品置于画面右侧 58% 区域，占画面高度 60%~68%，带轻微投影。画面左侧 38% 为干净的纯色或微渐变留白区，供后期叠加促销文案，留白区不得有任何图案、纹理、光斑或文字。整体色调鲜明但高级，红金或品牌色点缀，商业摄影质感，高清。商品名称为{{product_name}}。画面可融入{{festival}}的节日氛围。除商品原有的标识外不要新增文字，画面内不要出现任何数字、价格、优惠券、水印或人物。"}},
           {},
           {}},
          {"tryon-studio", "试穿·白底棚拍", "tryon", "纯白/浅灰棚拍，半身或全身，看版型与上身比例", {"product_name", "framing", "person_ratio"}, {{"3:4", "白底棚拍：看版型与上身比例，最接近平台实拍图", "白底棚拍的试穿效果图。以图1中的人物为唯一主体，不得替换主体人物。把图2中的商品穿在人物身上：保持商品的版型、领口、袖长、轮廓、颜色、材质纹理与全部标识，不得改变商品版型、颜色、材质与标识，不得改成其他款式或增删部件。保持人物脸型、五官、发型、肤色与体型，不得改变人的长相与体型。构图：{{framing}}，人物占画面高度 {{person_ratio}}%，画面上下留出干净空间。纯白到浅灰的无缝背景，柔和均匀的棚拍布光，真实商业摄影，高清。商品为{{product_name}}。不要出现文字、水印、多余手指、第二只手或商品上不存在的配饰。"}}, {}, {}},
          {"tryon-street",
           "试穿·街拍场景",
           "tryon",
           "城市街头自然光，半身或全身，看真实上街效果",
           {"product_name", "framing", "person_ratio", "scene"},
           {{"3:4", "街拍：背景虚化，不抢人物与商品",
             "城市街头的试穿街拍。以图1中的人物为唯一主体，不得替换主体人物。把图2中的商品穿在人物身上：保持商品的版型、轮廓、颜色、材质纹理与全部标识，不得改变商品版型、颜色、材质与标识，不得改成其他款式或增删部件。保持人物脸型、五官、发型、肤色与体型，不得改变人的长相与体型。构图：{{framing}}，人物占画面高度 {{person_ratio}}%，人物自然站立或行走，完整露出上身效果。背景为{{scene}}，虚化的街道与建筑，午后自然光，真实街拍质感，高清。商品为{{product_name}}。不要出现文字、水印、路人正脸、多余手指或商品上不存在的配饰。"}},
           {},
           {}},
          {"tryon-detail",
           "试穿·细节特写",
           "tryon",
           "上身之后的领口/袖口/鞋面特写，看材质与做工",
           {"product_name", "framing", "person_ratio"},
           {{"1:1", "细节：只换视角与焦距，不改商品结构",
             "试穿效果的细节特写。以图1中的人物为唯一主体，不得替换主体人物。镜头贴近图2商品穿上身之后的关键部位：领口、袖口、鞋面与接缝，保持商品的版型、颜色、材质纹理与全部标识，不得改变商品版型、颜色、材质与标识，不得虚构图2没有的工艺或部件。保持人物脸型、五官、发型、肤色与体型，不得改变人的长相与体型。构图：{{framing}}，人物占画面高度 {{person_ratio}}%，细节落在前景，景深很浅，侧光勾出纹理。商品为{{product_name}}。真实商业摄影，高清。不要出现文字、尺寸标注、箭头、水印或商品上不存在的配饰。"}},
           {},
           {}},
          {"set-detail-page",
           "商品详情页全套",
           "set",
           "首屏→场景→细节→卖点→参数→收尾，六个镜头固定顺序，一套走完详情页",
           {"product_name", "scene"},
           {},
           {{"hero", "首屏主视觉", "2048x2048", "none", "上方 20% 是主标题位，画面本身不写字",
             "商品详情页首屏主视觉。以图1中的商品为唯一主体，保持商品的形状、颜色、材质与所有标识不变，不得替换款式或增删任何部件。商品居中放置，占画面高度 62%~70%，底部有自然接触阴影，背景为干净柔和的浅色渐变，柔和顶光加右侧补光，商业摄影质感，高清。商品名称为{{product_name}}。画面上方预留 20% 的干净区域用于后期加主标题与卖点，画面内不要出现任何文字、数字、水印、二维码、人物或手部。"},
            {"scene", "使用场景", "2048x1536", "none",
             "scene 留空时「场景为」那句整句删除；选了多个场景则每个场景各出一张",
             "使用场景图。以图1商品为唯一主体，保持商品的形状、颜色、材质与所有标识不变，不得被场景道具遮挡或替换。商品位于画面视觉中心，占画面高度 45%~55%，处于真实使用姿态。场景为{{scene}}，环境道具自然虚化，不抢主体。暖调自然光，真实生活摄影，高清。商品名称为{{product_name}}。画面下方预留 22% 的干净区域用于后期加场景说明，画面内不要出现任何文字、数字、水印、人物正脸或其他品牌标识。"},
            {"detail", "材质细节", "2048x2048", "none", "只换视角与焦距，不改商品结构",
             "材质与工艺细节特写。以图1商品为唯一依据，保持商品的形状、颜色、材质与所有标识不变，只改变视角与焦距，不得虚构图1没有的工艺或部件。镜头贴近主体，景深很浅，焦点落在纹理最丰富的区域，能看清表面颗粒、纤维、金属拉丝或缝线针脚。侧逆光勾勒边缘，柔和补光保留暗部细节，真实商业微距摄影，高清。商品名称为{{product_name}}。画面右侧预留 30% 的干净区域用于后期加细节说明，画面内不要出现任何文字、尺寸标注、箭头、水印、手或镊子。"},
            {"selling", "卖点图", "2048x2048", "required", "右侧 40% 必须干净；卖点文字后期叠",
             "卖点图。以图1商品为唯一主体，保持商品的形状、颜色、材质与所有标识不变，不得增删任何部件。商品置于画面左侧 56% 区域，占画面高度 50%~58%，布光与首屏保持一致，商业摄影质感，高清。商品名称为{{product_name}}。画面可适度强调{{selling_points}}这些卖点。画面右侧 40% 为干净的纯色或微渐变留白区，用于后期叠加卖点文字，留白区不得有任何图案、纹理或光斑；画面内不要出现任何文字、数字、水印、二维码。"},
            {"spec", "参数说明", "2048x1536", "required", "参数表格只能后期叠字；这条禁止直接画字",
             "参数说明配图。以图1商品为唯一依据，保持商品的形状、颜色、材质与所有标识不变，不得改变外形或增删部件。商品正面平视，垂直居中，占画面高度 70%~76%，背景为纯白到浅灰的无缝背景，均匀柔光箱照明，底部只有极轻的接触阴影。商品名称为{{product_name}}。画面下方预留 34% 的干净区域用于后期叠加参数表格，留白区必须是纯色、无任何图案；画面内不要出现任何文字、数字、表格线、水印、二维码。"},
            {"closing", "收尾海报", "1536x2048", "required", "上方 38% 是收尾文案位",
             "收尾海报。以图1商品为唯一主体，保持商品的形状、颜色、材质与所有标识不变，不得替换款式或增删部件。商品置于画面下方 58% 区域，占画面高度 48%~54%，背景为柔和的品牌色渐变与轻微光晕，整体氛围温暖高级，商业摄影质感，高清。商品名称为{{product_name}}。画面上方 38% 为干净的留白区用于后期叠加收尾文案，留白区不得有任何图案；画面内不要出现任何文字、数字、水印、二维码、人物或手部。"}},
           {"影棚", "温馨室内", "户外", "节日氛围"}},
          {"character-sheet",
           "角色设定图",
           "ec",
           "从角色设计方法论压成白底四图：定妆立绘、三视图、表情表、姿态表，2~3 个强签名逐张保留",
           {"product_name"},
           {{"3:4", nullptr,
             "角色定妆立绘。{{product_name}}，原创角色。保持角色的脸型、五官、发型、肤色、服装与标志道具不变，方下颌，保留角色本来的年龄感，不美化。全身立绘，重心落在右脚，左手插兜，下巴微抬，用姿态、面孔与穿旧的衣服讲清身份。每张都保留同样的签名：左眉一道竖向疤痕，脖子上绕两圈的旧墨绿围巾，右手无名指一根褪色的红绳。干净线稿与平涂上色，纯色中性背景。不要出现任何文字、数字、水印、二维码或多余角色。"},
            {"16:9", nullptr,
             "角色三视图。{{product_name}}，原创角色。保持角色的脸型、五官、发型、肤色、服装与标志道具不变，方下颌，保留年龄感，不美化。正面、侧面、背面三个全身视图并排，服装与发型完全一致，A 字站姿，中性表情，均匀漫射光，任何部位都不裁切。每张都保留左眉竖疤、绕两圈的旧墨绿围巾、右手无名指褪色红绳。干净线稿与平涂上色，纯色中性背景。不要出现任何文字、数字、水印、二维码或尺寸标注。"},
            {"1:1", nullptr,
             "角色表情表。{{product_name}}，原创角色。保持角色的脸型、五官、发型、肤色与标志道具不变，方下颌，保留年龄感，不美化。六个头部特写排成网格：面无表情、微皱眉、警惕的眼神、几乎看不出的冷笑、突然柔软下来的目光、彻底崩溃。每格都保留左眉竖疤与绕两圈的旧墨绿围巾。干净线稿与平涂上色，纯色中性背景。不要出现任何文字、数字、水印、二维码或分格编号。"},
            {"16:9", nullptr,
             "角色姿态表。{{product_name}}，原创角色。保持角色的脸型、五官、发型、肤色、服装与标志道具不变，方下颌，保留年龄感，不美化。五个全身姿态：站立、行走、奔跑、右手搓着红绳、双手缩进袖子里。每个姿态都保留左眉竖疤、绕两圈的旧墨绿围巾、右手无名指褪色红绳。干净线稿与平涂上色，纯色中性背景。不要出现任何文字、数字、水印、二维码。"}},
           {},
           {},
           "03-角色设计/01-角色设定方法论.md",
           "REWORK"},
          {"fashion-model-matrix",
           "服装模特五风格",
           "tryon",
           "同一件服装四个受众方向：通勤知性、街头潮流、法式慵懒、甜酷少女；3:4 竖版",
           {"product_name", "framing", "person_ratio"},
           {{"3:4", nullptr,
             "高端服装模特图。以图1中的人物为唯一主体，" TRYON_LOCKS TRYON_FRAME
             "通勤知性方向：简洁的浅灰无缝影棚，柔光箱主光加轮廓光，自然站姿，肩膀放松，目光平视。皮肤与面料纹理真实，超写实质感。商品为{{product_name}}。不要出现文字、水印、多余手指或商品上不存在的配饰。"},
            {"3:4", nullptr,
             "高端服装模特图。以图1中的人物为唯一主体，" TRYON_LOCKS TRYON_FRAME "街头潮流方向：行走中的抓拍，衣摆与发丝轻微动态，午后城市硬光，建筑立面与路人虚化，冷调街头感。皮肤与面料纹理真实，超写实质感。商品为{{product_name}}。不要出现文字、水印、路人正脸或商品上不存在的配饰。"},
            {"3:4", nullptr,
             "高端服装模特图。以图1中的人物为唯一主体，" TRYON_LOCKS TRYON_FRAME
             "法式慵懒方向：侧身坐姿，一只手肘搭在椅背上，午后窗光从侧面照入，米白墙面与浅色木家具。皮肤与面料纹理真实，超写实质感。商品为{{product_name}}。不要出现文字、水印、多余手指或商品上不存在的配饰。"},
            {"3:4", nullptr,
             "高端服装模特图。以图1中的人物为唯一主体，" TRYON_LOCKS TRYON_FRAME
             "甜酷少女方向：半身近景，双手插兜，下巴微收，直视镜头，深灰背景的冷调影棚，硬光勾出面部与衣物边缘。皮肤与面料纹理真实，超写实质感。商品为{{product_name}}。不要出现文字、水印、多余手指或商品上不存在的配饰。"}},
           {},
           {},
           "05-服装商拍/02-模特多风格.md",
           "CONVERT"},
          {"jewelry-ecommerce-nine",
           "珠宝电商九图",
           "set",
           "Amazon 九图预设转成的有序镜头组：白底→角度→侧面→微距→佩戴→场景→卖点→礼盒→氛围",
           {"product_name", "scene", "selling_point_1", "selling_point_2", "selling_point_3"},
           {},
           {{"white", "白底主图", "2048x2048", "none", nullptr,
             "珠宝白底主图。以图1中的商品为唯一主体，" LOCK_PRODUCT
             "，不得改变款式，不得增删宝石，不得改变主石切工。正面视角，居中，占画面高度 72%~80%，四周留白对称，只有极淡的接触阴影。背景为纯白 #FFFFFF，无渐变无道具。均匀柔光箱照明，金属反光真实，宝石火彩清晰，商业摄影质感，高清。商品名称为{{product_name}}。" NO_TEXT
             "。"},
            {"angle", "45度角度图", "2048x2048", "none", nullptr,
             "珠宝角度图。以图1中的商品为唯一主体，" LOCK_PRODUCT
             "，不得改变款式或增删部件。45 度俯视，展示完整轮廓与结构层次，占画面高度 70%~78%，极浅的灰白渐变背景，柔和棚拍光照亮刻面与金属边缘，商业摄影质感，高清。商品名称为{{product_name}}。" NO_TEXT
             "。"},
            {"side", "侧面背面图", "2048x2048", "none", nullptr,
             "珠宝侧背面图。以图1中的商品为唯一主体，" LOCK_PRODUCT
             "，不得虚构图1没有的结构。后侧四分之三视角，展示镶口、扣头、链节、耳针或铰链如何连接，占画面高度 68%~76%，浅灰无缝背景，柔和侧光，商业摄影质感，高清。商品名称为{{product_name}}。" NO_TEXT
             "。"},
            {"macro", "微距细节图", "2048x2048", "none", nullptr,
             "珠宝微距细节。以图1商品为唯一依据，" LOCK_PRODUCT
             "，只改变视角与焦距。景深极浅，焦点落在主石与镶嵌上：爪镶、密钉、拉丝金属、刻面与火彩清晰可见，真实商业微距摄影，高清。商品名称为{{product_name}}。" NO_TEXT
             "或镊子。"},
            {"worn", "模特佩戴图", "2048x2048", "none", nullptr,
             "珠宝佩戴图。以图1中的商品为唯一主体，" LOCK_PRODUCT
             "，主石比例不变。按真实比例佩戴在模特的手指、耳垂、颈部或手腕上，手与皮肤占画面 55%~65%，浅灰背景，柔和自然光，皮肤质感真实，高清。商品名称为{{product_name}}。" NO_TEXT
             "或多余手指。"},
            {"scene", "生活方式图", "2048x1536", "none", nullptr,
             "珠宝生活方式图。以图1中的商品为唯一主体，" LOCK_PRODUCT
             "，不得被道具遮挡。商品处于真实佩戴或使用状态，占画面高度 40%~50%。场景为{{scene}}，木质桌面、织物与花枝柔和虚化，暖调自然光，高清。商品名称为{{product_name}}。" NO_TEXT
             "或其他品牌标识。"},
            {"selling", "卖点解释图", "2048x2048", "required", nullptr,
             "珠宝卖点图。以图1中的商品为唯一主体，" LOCK_PRODUCT
             "，不得增删部件。商品置于画面左侧 56% 区域，占画面高度 52%~60%，布光与白底主图一致，商业摄影质感，高清。商品名称为{{product_name}}。画面可适度强调{{selling_points}}这些卖点。画面右侧 40% 为干净的纯色或微渐变区域，用于后期叠加卖点文字；" NO_TEXT
             "。"},
            {"giftbox", "包装礼盒图", "2048x2048", "none", nullptr,
             "珠宝礼盒图。以图1中的商品为唯一主体，" LOCK_PRODUCT
             "，商品完整可见。搭配高级礼盒、丝绒内衬与丝带，商品占画面高度 55%~62%，礼盒位于画面下缘，暖金色侧光，商业摄影质感，高清。商品名称为{{product_name}}。" NO_TEXT
             "或其他品牌标识。"},
            {"brand", "品牌氛围图", "1536x2048", "required", nullptr,
             "珠宝品牌氛围收尾图。以图1中的商品为唯一主体，" LOCK_PRODUCT
             "，不得替换款式。商品位于画面下方 55% 区域，占画面高度 40%~48%，深色丝绒或柔和品牌色渐变，带轻微光晕，整体高级克制，高清。商品名称为{{product_name}}。画面上方 38% 保持干净，用于后期叠加收尾文案；" NO_TEXT
             "。"}},
           {"送礼场景", "婚礼场景", "通勤场景"},
           "07-珠宝电商/01-亚马逊九图.md",
           "CONVERT"},
          {"jewelry-evolution",
           "珠宝进化候选",
           "ec",
           "底座身份锁 + 四种进化方向：保形嫁接、纹样转译、结构重组、同批对照",
           {"product_name"},
           {{"1:1", nullptr,
             "珠宝进化候选：保形嫁接。以图1中的{{product_name}}为底座款式，" LOCK_PRODUCT
             "的身份基因，保留外轮廓、比例、主石位置与佩戴结构，只改变装饰、纹样、边缘与镶嵌方式。主题为藤蔓叶片，白金流动曲线，叶脉上的小钻如露珠。单件可佩戴，白底，柔和棚拍光，金属反光真实，宝石火彩清晰。不要出现任何文字、假标识、证书或价格。"},
            {"1:1", nullptr,
             "珠宝进化候选：纹样转译。以图1中的{{product_name}}为底座款式，保留家族外轮廓与主体结构，把主题转成纹样、镂空、浮雕、爪镶节奏与排石。主题为星月，月弧上排列星点小钻，围绕深色中心主石，18K 白金镂空花丝与细爪。单件可佩戴，白底，柔和棚拍光，金属反光真实，宝石火彩清晰。不要出现任何文字、假标识、证书或价格。"},
            {"1:1", nullptr,
             "珠宝进化候选：结构重组。以图1中的{{product_name}}为底座款式，只保留底座的身份基因，外轮廓、视觉重心与连接方式可以重建，但必须仍然可以佩戴。主题为建筑拱廊，18K 黄金与白金的几何秩序。单件，白底，柔和棚拍光，金属反光真实，宝石火彩清晰。不要出现任何文字、假标识、证书或价格。"},
            {"1:1", nullptr, "珠宝进化候选：同批对照。以图1中的{{product_name}}为底座款式，四个方向并排：保形嫁接、纹样转译、结构重组与轻度调整，在外轮廓、装饰与视觉重心上明显不同，不是简单换色。浅灰渐变背景，柔和棚拍光，金属反光真实，宝石火彩清晰。不要出现任何文字、假标识、证书或价格。"}},
           {},
           {},
           "07-珠宝电商/03-款式进化.md",
           "REWORK"},
          {"face-reshape",
           "人像捏脸",
           "ec",
           "把脸谱拆成脸型/三庭五眼/眼鼻唇/折叠度/气质/妆容槽位，四种出图类型",
           {"product_name"},
           {{"1:1", nullptr,
             "人像捏脸：正面头像。{{product_name}}，原创人物，不是任何真实名人的复刻。窄长鹅蛋脸，三庭均匀，细长杏眼，鼻梁直而窄，唇形薄，五官立体度中等，清冷疏离的气质，淡妆。保持脸型、五官、发型与妆容不变，只改变角度与景别。85mm 人像镜头，浅景深，真实皮肤纹理，不要塑料皮肤或重度磨皮。不要出现任何文字、数字、水印、二维码。"},
            {"3:4", nullptr,
             "人像捏脸：半身肖像。{{product_name}}，原创人物，不是任何真实名人的复刻。方圆脸，上挑眼，眉骨高，眼窝深，五官折叠度高，带攻击性的气质，锐利的反派妆容。保持脸型、五官、发型与妆容不变，只改变角度与景别。侧光，真实皮肤纹理，不要塑料皮肤或重度磨皮。不要出现任何文字、数字、水印、二维码。"},
            {"3:4", nullptr,
             "人像捏脸：时尚大片。{{product_name}}，原创人物，不是任何真实名人的复刻。短圆脸，圆杏眼眼尾下垂，唇形饱满，慵懒的气质，清透自然妆。保持脸型、五官、发型与妆容不变，只改变角度与景别。柔和窗光，真实皮肤纹理，不要塑料皮肤或重度磨皮。不要出现任何文字、数字、水印、二维码。"},
            {"3:4", nullptr,
             "人像捏脸：人物写真。{{product_name}}，原创人物，不是任何真实名人的复刻。长鹅蛋脸，丹凤眼，薄而干净的唇，知性的气质，几乎看不出的妆容。保持脸型、五官、发型与妆容不变，只改变角度与景别。均匀柔光，正面半身，真实皮肤纹理，不要塑料皮肤或重度磨皮。不要出现任何文字、数字、水印、二维码。"}},
           {},
           {},
           "04-人像/02-捏脸槽位.md",
           "CONVERT"},
          {"avant-garde-shoot",
           "先锋服装大片",
           "tryon",
           "服装保真 + 场景先行 + 一个奇异点 + 55~70% 占幅 + 硬光胶片，四种镜头方案",
           {"product_name", "framing", "person_ratio"},
           {{"4:3", nullptr,
             "先锋服装商拍。以图1中的人物为唯一主体，" TRYON_LOCKS TRYON_FRAME
             "场景先行：海边庄园，白色别墅、深蓝天空、草坪、黑色越野车与碎石路。苍白冷感的超模，凌乱的铂金发。低机位，头部可以略微出画，正午硬顶光，眼窝与下颌下有深影，人物不得成为居中塞满画面的巨大人形。硬光胶片质感。商品为{{product_name}}。不要出现文字、水印、二维码。"},
            {"4:3", nullptr,
             "先锋服装商拍。以图1中的人物为唯一主体，" TRYON_LOCKS TRYON_FRAME
             "场景先行：欧式喷泉，湿润的石阶、白色花盆与树荫下的花园。坐姿近景，膝盖、包与鞋在前景，一侧上方的硬光。唯一的奇异点是一顶珍珠头帘。硬光胶片质感。商品为{{product_name}}。不要出现文字、水印、二维码。"},
            {"4:3", nullptr,
             "先锋服装商拍。以图1中的人物为唯一主体，" TRYON_LOCKS TRYON_FRAME
             "场景先行：水泥通道与地下入口。画面倾斜 5 到 12 度的抓拍，人物朝画面边缘移动，直打硬闪光。唯一的奇异点是挂在手臂上的一只塑料袋。硬光胶片质感。商品为{{product_name}}。不要出现文字、水印、二维码。"},
            {"4:3", nullptr,
             "先锋服装商拍。以图1中的人物为唯一主体，" TRYON_LOCKS TRYON_FRAME
             "场景先行：巴黎街头，老咖啡馆、铁栏杆、遮阳棚与旧自行车。半身近景，手臂或衣摆被裁切，白墙反射的光。唯一的奇异点是纱布缠绕的鞋。硬光胶片质感。商品为{{product_name}}。不要出现文字、水印、二维码。"}},
           {},
           {},
           "05-服装商拍/04-先锋大片.md",
           "CONVERT"},
          {"scene-setting",
           "场景设定图",
           "set",
           "世界观设定压低成可执行场景图：全景气氛、同场景多时段、地标、材质细节",
           {"product_name", "scene"},
           {},
           {{"panorama", "全景气氛图",
             "2048x1152", "none", nullptr, "{{product_name}}，原创架空场景。全景气氛图：狭窄拥挤的下城集市街道，锈蚀铁皮棚屋层层加盖，头顶电线交错、管道滴水，上城与下城之间隔着一道高墙，全息广告的光落在脏污的摊位与湿地面上。低视平线机位沿街道纵深，焦点落在街道尽头的光上，前景湿漉漉的摊位，中景人群剪影，远景高楼隐入雾中。" NO_TEXT "或可识别的品牌标识。"},
            {"scene", "同场景多时段", "2048x1152", "none", nullptr,
             "{{product_name}}，原创架空场景。同一地点换一个时段，场景时段为{{scene}}。保持建筑结构、材质与街道布局不变，只改变光线、天气与空气感，机位与纵深层次与全景气氛图一致。" NO_TEXT
             "或可识别的品牌标识。"},
            {"landmark", "地标设计图", "1536x2048", "none", nullptr,
             "{{product_name}}，原创架空场景。地标设计图：这个地方的标志性建筑或景观，强调外轮廓与体量，占画面高度 60%~72%，周边环境作为尺度参照，材质与岁月痕迹清晰可见。" NO_TEXT
             "或可识别的品牌标识。"},
            {"detail", "材质细节图", "2048x2048", "none", nullptr,
             "{{product_name}}，原创架空场景。材质细节图：建筑部件、器物或墙面的近景，锈蚀金属、渗水裂缝、磨损台阶、旧木与纤维，均匀柔光，作为美术制作参考。" NO_TEXT
             "。"}},
           {"清晨薄雾", "黄昏暖光", "雨夜霓虹"},
           "06-场景设定/01-世界观落地.md",
           "REWORK"},
          {"series-lock-suite",
           "系列套图锁定",
           "set",
           "母版风格锁定后按有序镜头出一套：主视觉→场景→细节→变体→收尾，风格词原样保留",
           {"product_name", "scene"},
           {},
           {{"hero", "系列主视觉", "2048x2048", "none", nullptr,
             "系列主视觉。以图1中的商品为唯一主体，" LOCK_PRODUCT
             "，不得替换款式或增删部件。沿用母版提示词里的风格方向、视觉媒介、色彩倾向、光影氛围与构图语言原词，不替换成同义词。商品居中略低，占画面高度 55%~65%，背景干净。商品名称为{{product_name}}。" NO_TEXT
             "。"},
            {"scene", "系列场景图", "2048x1536", "none", nullptr,
             "系列场景图。以图1中的商品为唯一主体，" LOCK_PRODUCT
             "，不得被道具遮挡。场景为{{scene}}，沿用母版的世界观与美术语言，新增道具只为主体服务。商品名称为{{product_name}}。" NO_TEXT
             "或其他品牌标识。"},
            {"detail", "系列细节图", "2048x2048", "none", nullptr,
             "系列细节图。以图1商品为唯一依据，" LOCK_PRODUCT
             "，只改变视角与焦距。保留母版的材质与光影用词，景深极浅，焦点落在纹理最丰富的区域。商品名称为{{product_name}}。" NO_TEXT
             "。"},
            {"variation", "系列变体图", "2048x2048", "none", nullptr,
             "系列变体图。以图1中的商品为唯一主体，" LOCK_PRODUCT
             "。姿态、视角或情境有真实变化，沿用母版的构图、色彩与光影逻辑，一眼看出是同一系列，不是简单换色。商品名称为{{product_name}}。" NO_TEXT
             "。"},
            {"closing", "系列收尾图", "1536x2048", "required", nullptr,
             "系列收尾图。以图1中的商品为唯一主体，" LOCK_PRODUCT
             "，不得替换款式。商品位于画面下方 55% 区域，母版色系的渐变与光晕，画面上方 38% 保持干净，用于后期叠加文字。商品名称为{{product_name}}。" NO_TEXT
             "。"}},
           {"影棚纯色背景", "真实生活场景", "户外自然光"},
           "08-系列套图/01-母版锁定.md",
           "CONVERT"},
          {"xhs-ugc-outfit",
           "小红书素人穿搭",
           "tryon",
           "东亚素人随手拍上身：无头对镜、男友视角、街拍抓拍、咖啡店坐姿",
           {"product_name", "framing", "person_ratio", "scene"},
           {{"3:4", nullptr,
             "小红书素人穿搭图。以图1中的人物为唯一主体，" TRYON_LOCKS TRYON_FRAME
             "东亚素人穿搭博主用手机直出的无头对镜自拍，场景为{{scene}}，保留日常的杂物。随手拍质感，皮肤纹理自然，不要塑料感皮肤。商品为{{product_name}}。不要出现文字、水印、二维码。"},
            {"3:4", nullptr,
             "小红书素人穿搭图。以图1中的人物为唯一主体，" TRYON_LOCKS TRYON_FRAME
             "男友视角低机位，人物拿着一杯冰美式边走边回头，午后光线的城市街道，路人虚化。随手拍质感，皮肤纹理自然，不要塑料感皮肤。商品为{{product_name}}。不要出现文字、水印、二维码。"},
            {"3:4", nullptr,
             "小红书素人穿搭图。以图1中的人物为唯一主体，" TRYON_LOCKS TRYON_FRAME
             "画面倾斜 5 到 10 度的抓拍，人物拿着一小束干花走向画面边缘，梧桐老街午后的斑驳树影，风吹起发丝与衣摆。随手拍质感，皮肤纹理自然，不要塑料感皮肤。商品为{{product_name}}。不要出现文字、水印、二维码。"},
            {"3:4", nullptr,
             "小红书素人穿搭图。以图1中的人物为唯一主体，" TRYON_LOCKS TRYON_FRAME
             "咖啡店窗边坐姿，单手托腮看镜头，桌上有咖啡杯与摊开的书，柔和窗光，暖色木质背景。随手拍质感，皮肤纹理自然，不要塑料感皮肤。商品为{{product_name}}。不要出现文字、水印、二维码。"}},
           {},
           {},
           "05-服装商拍/06-素人种草.md",
           "CONVERT"},
          {"healing-ip-candidate", "治愈系IP候选", "ec", "原创治愈 IP 三方向候选：更软萌、更有记忆点、更适合短视频系列；每个方向都带轮廓/材质/动作/道具钩子", {"product_name"}, {{"1:1", nullptr, "治愈系原创 IP 角色候选图。{{product_name}}，原创角色，不是任何已有动漫 IP。更软萌的方向：雨滴形的软身体，戴一顶透明小雨帽，浅蓝毛绒材质，圆圆的黑豆眼，抱着一盏小夜灯，站在雨后长满青苔的便利店门口；大头小身短四肢。保持轮廓、材质、配色与标志道具不变，不要恐怖变形，不要低幼化。不要出现任何文字、数字、水印、二维码。"}, {"1:1", nullptr, "治愈系原创 IP 角色候选图。{{product_name}}，原创角色，不是任何已有动漫 IP。更有记忆点的方向：方形身体，一对超大的耳朵，歪戴的蘑菇帽，软陶与棉布材质，踮脚往锅里看，怀里抱着比自己还大的饭碗，在云朵车站的深夜食堂；一条撞色围巾、一个夸张道具、强烈的剪影。保持轮廓、材质、配色与标志道具不变，不要恐怖变形，不要低幼化。不要出现任何文字、数字、水印、二维码。"}, {"1:1", nullptr, "治愈系原创 IP 角色候选图。{{product_name}}，原创角色，不是任何已有动漫 IP。更适合短视频系列的方向：圆滚滚的身体，拖到地面的长围巾末端挂着小铃铛，苔绿毛绒夹着小木质部件，拖着小背包守着一盏夜灯，走在苔藓厨房与便利店之间的石板路上；动作清楚，道具可复用，场景可延展。保持轮廓、材质、配色与标志道具不变，不要恐怖变形，不要低幼化。不要出现任何文字、数字、水印、二维码。"}}, {}, {}, "03-角色设计/04-治愈系IP.md", "REWORK"},
          {"jewelry-design-matrix",
           "珠宝设计出款",
           "ec",
           "原创珠宝设计四视图：白底主设计、结构细节、主石火彩、佩戴比例",
           {"product_name"},
           {{"1:1", nullptr,
             "原创珠宝主设计图。以{{product_name}}为设计主体，" LOCK_PRODUCT
             "。单件居中于白底，占画面高度 72%~80%，结构可信、可以佩戴：主石由爪镶或包镶固定，配石带出节奏与闪光，高抛光金属，宝石火彩清晰。" NO_TEXT
             "。"},
            {"1:1", nullptr,
             "原创珠宝结构细节。以图1为唯一依据，" LOCK_PRODUCT
             "。45 度俯视，聚焦爪镶、密钉、槽镶与金属边缘，景深极浅，柔和棚拍光。商品名称为{{product_name}}。" NO_TEXT
             "。"},
            {"1:1", nullptr,
             "原创珠宝主石与配石特写。以图1为唯一依据，" LOCK_PRODUCT
             "，主石颜色、切工、比例与位置不变。主石刻面与火彩近景，梨形、马眼、椭圆或枕形切工，配石有节奏地排列，暗场柔光。商品名称为{{product_name}}。" NO_TEXT
             "。"},
            {"3:4", nullptr,
             "原创珠宝佩戴比例图。以图1为唯一依据，" LOCK_PRODUCT
             "。按真实比例佩戴在模特的手指、耳垂或颈部，人物占画面高度 55%~62%，浅灰背景，柔和自然光，皮肤质感真实。商品名称为{{product_name}}。" NO_TEXT
             "或多余手指。"}},
           {},
           {},
           "07-珠宝电商/05-原创出款.md",
           "CONVERT"},
      };
  return list;
}

// Builds the one template that TemplateDef cannot express: it has a canvas, a background, typed
// input fields and placed blocks instead of shots or slots. The fields say what a user may supply,
// and the blocks refer to them by key to say where each value goes.
core::OrderedJson poster_template() {
  using core::OrderedJson;
  // An ordered object keeps its members in the order they are first assigned, so moving one of the
  // assignments below changes the resulting text even when the values stay the same.
  OrderedJson t = OrderedJson::object();
  t["id"] = "poster-course-9x16";
  t["name"] = "课程招生";
  t["category"] = "poster";
  t["description"] = "竖版 1080×1920 课程招生海报：标题在上、主视觉居中、卖点三行、价格左下、CTA 与二维码右下";
  // A braced list whose elements are all pairs starting with a string becomes a JSON object. The
  // block coordinates below are laid out against this 1080 by 1920 area: the wide blocks start at
  // x 80 and are 920 wide, so they end at 1000 and leave a margin of 80 on the right as well.
  t["canvas"] = {{"width", 1080}, {"height", 1920}};
  t["line"] = "compose";
  // The prompt asks for a picture without lettering and with calm areas, because the wording of
  // the poster comes from the text blocks placed over it.
  t["background"] = {
      {"kind", "image"},
      {"prompt",
       "竖版海报背景。深青到墨绿的竖向渐变，顶部有柔和的光晕，右上角四道细的同心弧装饰线，整体干净，中央偏下保留一块大面积的低对比区域用于放置主视觉，四周留出干净的排版留白。商业海报质感，高级、克制、不要花哨。画面内不要出现任何文字、字母、数字、水印、logo、二维码、人物正脸或任何可识别的品牌标识。"}};
  OrderedJson fields = OrderedJson::array();
  // Appends one input field to the array it captured by reference, so each call must come before
  // fields is moved into t. The order of the calls is the order of the fields in the JSON.
  auto field = [&](const char* key, const char* type, const char* label, int max, bool builtin) {
    OrderedJson f = OrderedJson::object();
    f["key"] = key;
    f["type"] = type;
    f["label"] = label;
    f["maxChars"] = max;
    // Written only when true; for the other fields the member is absent rather than false.
    if (builtin) f["builtin"] = true;
    fields.push_back(std::move(f));
  };
  field("brand", "text", "品牌名", 16, false);
  field("title", "text", "标题", 20, false);
  field("subtitle", "text", "副标题", 30, false);
  field("selling_point_1", "text", "卖点 1", 24, false);
  field("selling_point_2", "text", "卖点 2", 24, false);
  field("selling_point_3", "text", "卖点 3", 24, false);
  field("price", "text", "价格", 10, false);
  field("cta", "text", "行动语", 10, false);
  // The QR code and the main picture are not typed text, so their maxChars is 0 and they are
  // marked builtin. They are also the two fields that the "vars" list further down leaves out.
  field("qr", "qr", "二维码", 0, true);
  field("hero", "image", "主视觉", 0, true);
  t["fields"] = std::move(fields);
  OrderedJson blocks = OrderedJson::array();
  // Appends a text block bound to the field whose key is f. The key is not checked against the
  // fields array, so a renamed field has to be renamed here, in the field() call and in "vars".
  // Font and left alignment are the same for each text block.
  auto text_block = [&](const char* f, int x, int y, int w, int size, double lh, const char* color,
                        std::optional<double> opacity = std::nullopt) {
    OrderedJson b = OrderedJson::object();
    b["type"] = "text";
    b["field"] = f;
    b["x"] = x;
    b["y"] = y;
    b["w"] = w;
    b["font"] = "hyzy";
    b["size"] = size;
    b["lineHeight"] = lh;
    b["align"] = "left";
    b["color"] = color;
    // Without a value the member is left out, so whatever reads the layout decides what that
    // means. Of the calls below, the brand line alone passes one, 0.78.
    if (opacity) b["opacity"] = *opacity;
    blocks.push_back(std::move(b));
  };
  text_block("brand", 80, 130, 600, 36, 1.4, "#E8F7F5", 0.78);
  blocks.push_back({{"type", "rule"}, {"x", 80}, {"y", 300}, {"w", 680}, {"h", 6}, {"color", "#4FD1C5"}});
  text_block("title", 80, 380, 920, 128, 1.18, "#F2FBFA");
  text_block("subtitle", 80, 620, 920, 40, 1.4, "#B9DCD8");
  // The picture spans y 700 to 1220 (700 + 520), which leaves 120 before the first selling point
  // at 1340. Making it taller uses up that gap.
  blocks.push_back(
      {{"type", "image"}, {"field", "hero"}, {"x", 80}, {"y", 700}, {"w", 920}, {"h", 520}, {"radius", 28}});
  // The three selling points are 60 apart (1340, 1400, 1460), exactly one line of text at size 40
  // times line height 1.5. A change of size or line height needs a matching change of the y
  // values, or the rows drift apart or overlap.
  text_block("selling_point_1", 80, 1340, 920, 40, 1.5, "rgba(226,244,242,0.92)");
  text_block("selling_point_2", 80, 1400, 920, 40, 1.5, "rgba(226,244,242,0.92)");
  text_block("selling_point_3", 80, 1460, 920, 40, 1.5, "rgba(226,244,242,0.92)");
  text_block("price", 80, 1720, 520, 150, 1.0, "#7BE0D4");
  // The radius of 48 is half the height of 96, which makes the ends full half circles; change the
  // two together. The right edge is at 680 + 320 = 1000, level with the wide blocks above.
  blocks.push_back({{"type", "pill"},
                    {"field", "cta"},
                    {"x", 680},
                    {"y", 1650},
                    {"w", 320},
                    {"h", 96},
                    {"font", "hyzy"},
                    {"size", 44},
                    {"color", "#06232B"},
                    {"align", "center"},
                    {"radius", 48}});
  // A square, so it has one size instead of w and h. It starts at y 1770, 24 below the bottom of
  // the pill at 1650 + 96 = 1746, and ends at 1866, inside the canvas height of 1920.
  blocks.push_back({{"type", "qr"}, {"field", "qr"}, {"x", 900}, {"y", 1770}, {"size", 96}, {"radius", 8}});
  // Moves the finished array, so a block added after this point would not appear in the layout.
  t["layout"] = {{"blocks", std::move(blocks)}};
  // A braced list of plain strings becomes an array, unlike the lists of pairs above. It repeats
  // the keys of the eight text fields in the order they were added, and the two have to be kept in
  // step by hand.
  t["vars"] = {"brand", "title", "subtitle", "selling_point_1", "selling_point_2", "selling_point_3", "price", "cta"};
  // These three values repeat what kTemplateTailJson writes for the table rows. The poster does
  // not pass through that record, so a new version or another shared member must be added in both
  // places.
  t["builtin"] = true;
  t["author"] = "builtin";
  t["version"] = 1;
  return t;
}

// A shot's or slot's note sits between its head and its prompt, and only when there is one.
constexpr core::JsonRecord kShotHeadJson{core::Field{"size", &ShotDef::size}};
constexpr core::JsonRecord kShotTailJson{core::Field{"prompt", &ShotDef::prompt}};
// The order of the entries is the member order in the JSON. "recommend" has no counterpart in
// SlotDef: its function ignores the slot and gives "overlay" each time, even for a slot whose copy
// is "none".
constexpr core::JsonRecord kSlotHeadJson{
    core::Field{"role", &SlotDef::role},
    core::Field{"title", &SlotDef::title},
    core::Field{"size", &SlotDef::size},
    core::Field{"copy", &SlotDef::copy},
    core::Field{"recommend", [](const SlotDef&) { return "overlay"; }},
};
constexpr core::JsonRecord kSlotTailJson{core::Field{"prompt", &SlotDef::prompt}};

// The shots, or the slots and scenes, sit between a template's head and tail when it has them;
// its source follows last when it has one.
constexpr core::JsonRecord kTemplateHeadJson{
    core::Field{"id", &TemplateDef::id},
    core::Field{"name", &TemplateDef::name},
    core::Field{"category", &TemplateDef::category},
    core::Field{"description", &TemplateDef::description},
    core::Field{
        "preview_url",
        [](const TemplateDef& d) { return fmt::format("{}/templates/previews/{}.jpg", core::preview_base(), d.id); }},
};
// The last three entries are constants supplied by functions, so a table row cannot change them.
// Raising the version here raises it for all twenty table templates at once.
constexpr core::JsonRecord kTemplateTailJson{
    core::Field{"vars", &TemplateDef::vars},
    core::Field{"builtin", [](const TemplateDef&) { return true; }},
    core::Field{"author", [](const TemplateDef&) { return "builtin"; }},
    core::Field{"version", [](const TemplateDef&) { return 1; }},
};

// Joins head, optional note and tail into one object for either ShotDef or SlotDef; it needs no
// more from Def than a note pointer. A single record could not do this, since its fields are fixed
// while the note comes and goes in the middle.
template <typename Def, typename Head, typename Tail>
core::OrderedJson with_note(const Def& def, const Head& head, const Tail& tail) {
  core::OrderedJson out = head.of(def);
  if (def.note) out["note"] = def.note;
  // update() adds new members at the end of an ordered object, which puts the prompt after the
  // note. A key present in both records would keep its place in the head and take the tail's
  // value, so the two records should not share keys.
  out.update(tail.of(def));
  return out;
}

// Both members are written together, so a template with slots but no scenes still gets an empty
// "scenes" array.
constexpr core::JsonRecord kSlotsJson{
    core::Field{"slots",
                [](const TemplateDef& d) {
                  core::OrderedJson slots = core::OrderedJson::array();
                  for (const auto& s : d.slots) slots.push_back(with_note(s, kSlotHeadJson, kSlotTailJson));
                  return slots;
                }},
    core::Field{"scenes", &TemplateDef::scenes},
};

// Turns one table row into its JSON text. The order of the steps is the order of the members: for
// jewelry-evolution the text runs from id to preview_url, then shots, then vars, builtin, author
// and version, and last source.
std::string template_text(const TemplateDef& d) {
  using core::OrderedJson;
  // This is where preview_url is formed from core::preview_base() and the id. builtin_templates()
  // keeps the finished text, so the base in effect at its first call stays in the URLs for the
  // rest of the run.
  OrderedJson t = kTemplateHeadJson.of(d);
  if (!d.shots.empty()) {
    OrderedJson shots = OrderedJson::array();
    for (const auto& s : d.shots) shots.push_back(with_note(s, kShotHeadJson, kShotTailJson));
    t["shots"] = std::move(shots);
  }
  if (!d.slots.empty()) t.update(kSlotsJson.of(d));
  // Has to follow the shots or slots, because update() appends; done earlier, it would put vars
  // ahead of them.
  t.update(kTemplateTailJson.of(d));
  if (d.sop) t["source"] = {{"sop", d.sop}, {"verdict", d.verdict}};
  // dump() leaves the Chinese text as UTF-8 instead of escaping it, and adds no line break at the
  // end. A change in the indentation changes each template's text, though not its meaning.
  return t.dump(2);
}

}  // namespace

// Gives each template's id with its finished JSON text, twenty from the table and then the poster.
// The list is built on the first call, and later calls return a reference to the same list, so
// callers may hold on to it.
const std::vector<BuiltinText>& builtin_templates() {
  // The lambda is called on the spot to fill the static once. The language makes threads that
  // arrive during this first call wait until the list is complete.
  static const std::vector<BuiltinText> list = [] {
    std::vector<BuiltinText> out;
    const auto& d = defs();
    for (std::size_t i = 0; i < d.size(); ++i) {
      out.push_back({d[i].id, template_text(d[i])});
      // string_view compares characters, where == on two const char* would compare addresses. The
      // break comes after push_back, so this row is still included. It is the last row of the
      // table; a row added after it would not be returned unless this id is changed too.
      if (std::string_view(d[i].id) == "jewelry-design-matrix") break;
    }
    // The id is written out here and again inside poster_template(), and the two must stay equal.
    out.push_back({"poster-course-9x16", poster_template().dump(2)});
    return out;
  }();
  return list;
}

}  // namespace ostrel::design
