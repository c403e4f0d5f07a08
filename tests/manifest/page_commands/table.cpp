// A command table in the dispatcher's form, with every field spelling the generator knows.
namespace ostrel::app {
namespace {
// Each row pairs a command name with a handler wrapped as blocking, sync or async. The template
// arguments after the handler give each field's wrapper, value type and key. c_quiet alone also
// passes a call argument, &fault, and the nested vector and map types put commas and closing
// brackets inside a field.
constexpr CommandRow kCommands[] = {
    {"a_plain", shell::blocking<&cmd_a>()},
    {"a_same_line", shell::sync<&cmd_a2, shell::Req<std::string, "id">>()},
    {"b_fields", shell::async<&cmd_b, shell::Req<std::string, "name">, shell::Opt<bool, "force">,
                              shell::Opt<std::uint32_t, "count">>()},
    {"c_quiet",
     shell::blocking<&cmd_c, shell::QuietReq<std::string, "secret">, shell::QuietOpt<core::Json, "extra">>(&fault)},
    {"d_nested", shell::sync<&cmd_d, shell::Req<std::vector<std::string>, "paths">,
                             shell::Opt<std::map<std::string, std::vector<std::int64_t>>, "sizes">>()},
    {"e_records", shell::blocking<&cmd_e, shell::Req<work::WorkJobInput, "input">,
                                  shell::Opt<std::vector<gateway_rpc::ModelDesc>, "models">>()},
};
}  // namespace
}  // namespace ostrel::app
