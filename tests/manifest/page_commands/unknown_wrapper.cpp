// A one-row table whose field is wrapped in shell::Maybe, not Req or Opt.
constexpr CommandRow kCommands[] = {
    {"a_maybe", shell::blocking<&cmd_a, shell::Maybe<std::string, "id">>()},
};
