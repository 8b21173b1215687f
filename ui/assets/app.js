// The page's entry point.
import { startUp } from "./controller.js";

startUp();
