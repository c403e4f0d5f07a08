// The work page's window checks and benchmarks share this: the program on a configured
// home under Xvfb, the companion stand-in seeded with the demo user, its bot bound to this
// device and their DM; sign-in as a user types it; and the steps for clicking, typing,
// waiting, screenshots and real pointer drags (xdotool).
import { mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { configuredHome, startCompanion, startProgram } from "./harness.mjs";
import { openWorkPage, pageSteps, pointerSteps } from "./page_steps.mjs";
import { demoSeed, seedDevice, signInDemo } from "./signin.mjs";

export const seedFor = (machineHash) => demoSeed(machineHash);

// `prepareHome(userHome)` writes files the program reads at start.
export async function startWorkSession({
  binary,
  buildDir,
  standinBinary,
  extraEnv = {},
  prepareHome,
  windowManager,
  shotPrefix = "work",
}) {
  const companion = await startCompanion(standinBinary, seedFor("unknown"), "ostrel-e2e-workpindle-");
  const home = configuredHome();
  const userHome = join(home, "home");
  if (prepareHome) prepareHome(userHome);
  const run = await startProgram({
    binary,
    buildDir,
    keepHome: home,
    extraEnv: { PINDLE_API: companion.url, ...extraEnv },
    windowManager,
  });
  const driver = run.driver;
  const shots = join(buildDir, "page-screens");
  mkdirSync(shots, { recursive: true });

  const steps = pageSteps(driver, { shots, shotPrefix });
  const { seen } = steps;
  const { centre, xdo, dragPointer, dropFiles } = pointerSteps(driver, run.display);

  // Sign-in lands on the supervisor's workbench once that DM is known; only then is a
  // click elsewhere kept.
  const signIn = async () => {
    await seen("[data-testid=signin-account]", 90000);
    await seedDevice(driver, companion, seedFor);
    await signInDemo(driver, { ms: 60000 });
  };
  const openWork = () => openWorkPage(driver, steps);
  const cleanup = async () => {
    await run.cleanup();
    await companion.stop();
    rmSync(companion.state, { recursive: true, force: true });
  };
  return {
    run,
    driver,
    home,
    userHome,
    companion,
    ...steps,
    centre,
    xdo,
    dragPointer,
    dropFiles,
    signIn,
    openWork,
    cleanup,
  };
}
