// The menus the project pane's action bar opens, and the reference picker the add menu
// leads to.
import type { ProjectRef, VideoModelOption, WorkApi } from "../client";
import { AddRefMenu, RefPicker } from "../refs/RefPicker";
import { routeMenuGroups } from "../rules/video";
import { AssigneeMenu, RouteMenu } from "./dialogs";
import type { ProjectMenuKind } from "./ProjectActions";

export type RefPick = { kind: "asset" | "character"; id: string };

export function ProjectMenus({
  api,
  menu,
  onCloseMenu,
  videoModels,
  route,
  autoModelHint,
  onRoute,
  options,
  alias,
  onAssignee,
  pickCategory,
  onPickCategory,
  refs,
  onOpenLibrary,
  onAddRefs,
}: {
  api: WorkApi;
  menu: { kind: ProjectMenuKind; anchor: DOMRect } | null;
  onCloseMenu: () => void;
  videoModels: VideoModelOption[];
  route: string;
  autoModelHint?: string;
  onRoute: (value: string) => void;
  options: { alias: string; name: string }[];
  alias: string | null;
  onAssignee: (alias: string) => void;
  // The category the picker is open at; null while it is closed.
  pickCategory: string | null;
  onPickCategory: (category: string | null) => void;
  refs: ProjectRef[];
  onOpenLibrary?: (category: string) => void;
  onAddRefs: (items: RefPick[]) => void;
}) {
  return (
    <>
      {menu?.kind === "add" && (
        <AddRefMenu
          api={api}
          anchor={menu.anchor}
          onClose={onCloseMenu}
          onPickCategory={(k) => {
            onCloseMenu();
            onPickCategory(k);
          }}
        />
      )}
      {menu?.kind === "route" && (
        <RouteMenu
          anchor={menu.anchor}
          groups={routeMenuGroups(videoModels)}
          value={route}
          autoHint={autoModelHint}
          onClose={onCloseMenu}
          onPick={(v) => {
            onCloseMenu();
            onRoute(v);
          }}
        />
      )}
      {menu?.kind === "assignee" && (
        <AssigneeMenu
          anchor={menu.anchor}
          options={options}
          value={alias}
          onClose={onCloseMenu}
          onPick={(a) => {
            onCloseMenu();
            onAssignee(a);
          }}
        />
      )}
      {pickCategory && (
        <RefPicker
          api={api}
          initialCategory={pickCategory}
          existingAssetIds={refs.filter((r) => r.kind === "asset").map((r) => r.assetId as string)}
          existingCharacterIds={refs.filter((r) => r.kind === "character").map((r) => r.characterId as string)}
          onCancel={() => onPickCategory(null)}
          onOpenLibrary={
            onOpenLibrary
              ? (c) => {
                  onPickCategory(null);
                  onOpenLibrary(c);
                }
              : undefined
          }
          onDone={(items) => {
            onPickCategory(null);
            onAddRefs(items);
          }}
        />
      )}
    </>
  );
}
