// Words of everyday English among the names and places that twins are drawn from
// (faker's English first names, last names, cities, states and countries): a twin made
// only of such words would turn the same words in an answer back into the original
// ("I will check" restored as "I Michael check"). faker's own word lists and
// compromise's lexicon cover most everyday words but not these, which they list as
// names or places only.
export const ORDINARY_NAME_WORDS = new Set(`
  abbey acres adobes air ally aloha alto amber amir anchorage and angel antelope apex apple arbor
  arcade arch arrow art aspen auburn august autumn baby bar barney baron barrows baton battle bay
  beach beau beer bell belle bend berry beryl bill billings billy bins birdie blaze block blue
  bluff bluffs bob bobby bode bonnie borer bossier boulder bountiful bowling brad brain brandy
  broken brook brooks brown buck buckeye bud buddy buffalo buster canton cape carmine carol castle
  cathedral cedar centennial central chad chance chandler chapel charity chase chile china chino
  citrus city clay clement cloud club coast coconut colleen college collier colt commerce concord
  cook coon cooper coral corona corpus cote council country county coy creek crooks crystal curt
  cypress dahlia daisy dale dare davenport dawn dean dell delta democratic derrick desert destiny
  diamond dock dolly don downers drake drew dusty earl earnest east ebony ed elk else emerald
  emery emirates enterprise equatorial era estates eve faith fall falls fanny federal federation
  felicity fern ferry fisher fishers flagstaff flint flora florin flower fond foothills ford
  forest forks fort foster fountain frank freeman french funk gables gage garden gardens garland
  garnet garret garrison gate gene general genesis ginger glen golden grace grand grant grapevine
  great green griffin grimes grove guinea gunner gust guy hacienda hammocks hand hank harbor hardy
  harmony harry haven hazel heard heath heather heaven hector heights high highland highlands hill
  hills holly holy homer homestead hope hunter independence iris island islands isle ivory ivy
  jack jade japan jarred jasmine jasper jay jersey jewel jimmy john johns josh joy judge junction
  junior justice kale keeling ken king kingdom kitty la lacy lake lakes lance land lane largo
  laurel lawn lea league lee lily linden little long loyal lynch lyric magnolia major man manor
  maple margarita maria marina mark marks marlin marquis marquise martin mason matt maverick max
  may melody mentor meridian mesa mesquite meta midland mike miles miller mills minor miracle
  mission misty mobile morocco mound mount mountain myrtle name national new news newton nick
  noble noel normal north northern nova novella oak oaks ocean of olive opal oral orange outlying
  ova overland palm pansy paradise paramount park pat patience patsy patty pearl penny peter
  peters phoebe phoenix pierce pine pines pink pinkie piper plains plantation pleasant point port
  portage porter prairie precious price prince princess prospect providence prudence pueblo queen
  ranch randy ransom rapid rapids raven ray reading redwood reed republic reunion revere rhea rice
  rick ridge river riverside robin robins rock rocky rod roger rogers romaine roman rose rosemary
  rouge round royal ruby rusty sage saint sally salt sandwich sandy savanna savannah see serenity
  shad sherry shields shoreline shores sibyl sierra silver sim sincere sister smith sonny south
  southern sparks spring springs stark state states station sterling stokes stone sue sugar summer
  summit sunny sunrise surprise swift sylvan tad talon tan tanner temple territories territory
  terry the thousand tiara tom tome toms tony town toy trace trinity tromp troy turkey turner twin
  union unique united university upland urban valentine valley van victor view villages viola
  violet virgin vista viva wade waldo walker walnut ward warren waters way welch wellington west
  western white will willow witting wolf woodland woodlands worth
`.trim().split(/\s+/));
