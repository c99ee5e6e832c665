// The main screen's layout table (layout.mjs) at 1180 x 760.
import { layoutAt } from './layout.mjs';

layoutAt(1180, 760);
