// The main screen's layout table (layout.mjs) at 860 x 900.
import { layoutAt } from './layout.mjs';

layoutAt(860, 900);
